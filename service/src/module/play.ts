// "game.*" RPCs, the relay's endpoints and "stats.history".

var RELAY_PATH = "/kest/relay";
var REQUESTS_KEPT = 32;

function serviceUrl(ctx: nkruntime.Context): string {
  return ((ctx.env && ctx.env.KEST_SERVICE_URL) || "") + RELAY_PATH;
}

// The caller's game, still running; refusals as the page expects them.
function runningGameOf(nk: nkruntime.Nakama, ctx: nkruntime.Context, gameId: unknown): { game: GameRecord; me: GamePlayer } {
  if (!ctx.userId) refuse("unauthorized", 16);
  var game = readGame(nk, gameId as string);
  if (!game) return refuse("unknown_match", 5);
  var me = playerIn(game, ctx.userId as string);
  if (!me) return refuse("forbidden", 7);
  if (game.status !== "running" || me.done) return refuse("unknown_match", 5);
  if (settleDue(game, Date.now())) {
    endGame(nk, game);
    return refuse("unknown_match", 5);
  }
  return { game: game, me: me };
}

// Settles the game and tells its room, when the room still runs.
function endGame(nk: nkruntime.Nakama, game: GameRecord): void {
  settleGame(nk, game, Date.now());
  try {
    nk.matchSignal(game.room_id, JSON.stringify({ kind: "ended", game_id: game.game_id, status: game.status }));
  } catch (_e) {
    // The room is gone (closed, or the service restarted): nobody to tell.
  }
}

function spawnAnswer(ctx: nkruntime.Context, game: GameRecord, me: GamePlayer): string {
  var url = serviceUrl(ctx);
  return JSON.stringify({
    spawn_ini: spawnText(game, me.user_id, url),
    scenario: SCENARIO,
    map: { sha256: game.map_sha256 },
    offline: { service_url: url, token: relayToken(game, me), match_id: game.game_id },
  });
}

function rpcGameSpawn(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var found = runningGameOf(nk, ctx, p.game_id);
  found.me.seen = Date.now();
  writeGame(nk, found.game);
  return spawnAnswer(ctx, found.game, found.me);
}

// The spawn text again; without takeover it waits until the earlier engine has gone quiet.
function rpcGameRejoin(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var found = runningGameOf(nk, ctx, p.game_id);
  if (p.build !== found.game.build) refuse("build_mismatch");
  var now = Date.now();
  if (p.takeover !== true && now - found.me.seen < 60000) {
    refuse("engine_running", 9);
  }
  found.me.seen = now;
  writeGame(nk, found.game);
  return spawnAnswer(ctx, found.game, found.me);
}

function rpcGameActive(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  readPayload(payload);
  if (!ctx.userId) refuse("unauthorized", 16);
  var held = nk.storageRead([{ collection: ACTIVE, key: "game", userId: ctx.userId as string }]);
  if (!held.length) return "{}";
  var game = readGame(nk, held[0].value.game_id);
  var me = game ? playerIn(game, ctx.userId as string) : null;
  if (!game || !me || game.status !== "running" || me.done || me.report !== undefined) return "{}";
  var now = Date.now();
  if (settleDue(game, now)) {
    endGame(nk, game);
    return "{}";
  }
  var left = Math.max(0, Math.ceil((me.seen + REJOIN_SECONDS * 1000 - now) / 1000));
  return JSON.stringify({ game: { game_id: game.game_id, node: game.node, map_name: game.map_name, left_seconds: left } });
}

// Records one player's end of the game and settles it when that was the last one missing.
function report(nk: nkruntime.Nakama, game: GameRecord, me: GamePlayer, result: string): void {
  if (me.report === undefined) me.report = result;
  me.seen = Date.now();
  if (settleDue(game, Date.now())) endGame(nk, game);
  else writeGame(nk, game);
}

function rpcGameCancel(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var found = runningGameOf(nk, ctx, p.game_id);
  report(nk, found.game, found.me, "cancel");
  return "{}";
}

function rpcGameAbandon(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var found = runningGameOf(nk, ctx, p.game_id);
  report(nk, found.game, found.me, "quit");
  return "{}";
}

// The relay authenticates by the game's token, not by a session: {token, ...}.
function relayPlayer(nk: nkruntime.Nakama, token: unknown): { game: GameRecord; me: GamePlayer } {
  if (typeof token !== "string" || token.length > 100) return refuse("unauthorized", 16);
  var dot = token.indexOf(".");
  var game = dot > 0 ? readGame(nk, token.slice(0, dot)) : null;
  if (!game) return refuse("unauthorized", 16);
  var secret = token.slice(dot + 1);
  for (var i = 0; i < game.players.length; i++) if (game.players[i].secret === secret) return { game: game, me: game.players[i] };
  return refuse("unauthorized", 16);
}

var FINISH_RESULTS = ["won", "lost", "draw", "quit", "disconnected"];

// The relay's calls come in two forms: {token, command} from the local service's endpoints, or,
// on Nakama behind a proxy that only rewrites the path to an unwrapped RPC, the request body
// itself with the game's token in its Authorization header (Nakama hands RPCs their headers).
function relayCall(ctx: nkruntime.Context, payload: string): { token: unknown; command: unknown } {
  var p = readPayload(payload);
  var headers = ctx.headers || {};
  for (var name in headers) {
    if (!Object.prototype.hasOwnProperty.call(headers, name) || name.toLowerCase() !== "authorization") continue;
    var m = /^Bearer (\S{1,200})$/.exec(String((headers[name] || [])[0] || ""));
    if (m && p.token === undefined) return { token: m[1], command: p };
  }
  return { token: p.token, command: p.command };
}

function rpcRelayCommand(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var call = relayCall(ctx, payload);
  var found = relayPlayer(nk, call.token);
  var command = call.command;
  if (!isObject(command) || command.operation !== "finish" || !isText(command.request_id, 1, 64)) refuse("invalid_request");
  var body = (command as { payload?: unknown }).payload;
  if (!isObject(body) || body.match_id !== found.game.game_id) return refuse("invalid_request");
  if (body.result !== undefined && FINISH_RESULTS.indexOf(body.result as string) < 0) refuse("invalid_request");
  var requests = found.me.requests || [];
  var id = (command as { request_id: string }).request_id;
  // The same request again is answered the same way and changes nothing.
  if (requests.indexOf(id) >= 0 || found.game.status !== "running") return JSON.stringify({ ok: true });
  requests.push(id);
  if (requests.length > REQUESTS_KEPT) requests.splice(0, requests.length - REQUESTS_KEPT);
  found.me.requests = requests;
  report(nk, found.game, found.me, (body.result as string) || "none");
  return JSON.stringify({ ok: true });
}

// Keep-alive of a running engine: no events of its own to give.
function rpcRelayEvents(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var found = relayPlayer(nk, relayCall(ctx, payload).token);
  if (found.game.status === "running") {
    found.me.seen = Date.now();
    writeGame(nk, found.game);
  }
  return JSON.stringify({ events: [], status: found.game.status });
}

function rpcStatsHistory(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var userId = p.user_id === undefined || p.user_id === "" ? ctx.userId : p.user_id;
  if (typeof userId !== "string" || !/^[0-9a-f-]{36}$/.test(userId)) return refuse("invalid_request");
  var before = p.before === undefined ? 0 : p.before;
  var limit = p.limit === undefined ? 20 : p.limit;
  if (!isInt(before, 0, 9e15) || !isInt(limit, 1, 100)) refuse("invalid_request");
  // Index keys sort by start; the newest come last, so read all and take from the end.
  var entries: { game_id: string; started_at: number }[] = [];
  var cursor = "";
  for (var pages = 0; pages < 50; pages++) {
    var page = nk.storageList(userId, HISTORY, 100, cursor);
    var objects = page.objects || [];
    for (var i = 0; i < objects.length; i++) entries.push(objects[i].value as { game_id: string; started_at: number });
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  var games: { [key: string]: unknown }[] = [];
  for (var j = entries.length - 1; j >= 0 && games.length < (limit as number); j--) {
    if (before && entries[j].started_at >= (before as number)) continue;
    var game = readGame(nk, entries[j].game_id);
    if (game) games.push(gameView(game, userId));
  }
  return JSON.stringify({ games: games });
}
