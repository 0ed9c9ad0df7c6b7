// "game.*" RPCs, the relay's endpoints and "stats.history".

var RELAY_PATH = "/kest/relay";
var REQUESTS_KEPT = 32;

function serviceUrl(ctx: nkruntime.Context): string {
  return ((ctx.env && ctx.env.KEST_SERVICE_URL) || "") + RELAY_PATH;
}

// Changes the caller's running game (`change` edits a fresh read each try); refusals as the
// page expects them. A game that turns out settled is settled, and its room told.
function changeRunningGame(
  nk: nkruntime.Nakama,
  ctx: nkruntime.Context,
  gameId: unknown,
  change: (game: GameRecord, me: GamePlayer, now: number) => void,
): { game: GameRecord; me: GamePlayer } {
  if (!ctx.userId) refuse("unauthorized", 16);
  var userId = ctx.userId as string;
  var late = false;
  var out = changeGame(nk, gameId, function (game, now) {
    late = false;
    var me = playerIn(game, userId);
    if (!me) return refuse("forbidden", 7);
    if (game.status !== "running" || me.done) return refuse("unknown_match", 5);
    // Every other player is done and this one's time ran out: settled, not joined again.
    if (settleDue(game, now)) late = true;
    else change(game, me, now);
    return true;
  });
  if (!out || late) return refuse("unknown_match", 5);
  return { game: out.game, me: playerIn(out.game, userId) as GamePlayer };
}

// A change of a game from a remote call: when it settled the game, its room is told.
function changeGame(nk: nkruntime.Nakama, gameId: unknown, change: (game: GameRecord, now: number) => boolean): GameUpdate | null {
  var out = updateGame(nk, gameId, change);
  if (out && out.settled) tellRoom(nk, out.game);
  return out;
}

// The room, when it still runs, learns that its game ended.
function tellRoom(nk: nkruntime.Nakama, game: GameRecord): void {
  try {
    nk.matchSignal(game.room_id, JSON.stringify({ kind: "ended", game_id: game.game_id, status: game.status }));
  } catch (_e) {
    // The room is gone (closed, or the service restarted): nobody to tell.
  }
}

// The relay travels only in the spawn text's "[Relay]" section: an `offline` member would tell the
// page that the game runs without this service, and the page would then keep no replay of it.
function spawnAnswer(ctx: nkruntime.Context, game: GameRecord, me: GamePlayer): string {
  return JSON.stringify({
    spawn_ini: spawnText(game, me.user_id, serviceUrl(ctx)),
    scenario: SCENARIO,
    map: { sha256: game.map_sha256 },
  });
}

function rpcGameSpawn(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var found = changeRunningGame(nk, ctx, p.game_id, function (_game, me, now) {
    if (me.report !== undefined) refuse("unknown_match", 5);
    me.seen = now;
  });
  return spawnAnswer(ctx, found.game, found.me);
}

// The spawn text again; without takeover it waits until the earlier engine has gone quiet.
function rpcGameRejoin(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var found = changeRunningGame(nk, ctx, p.game_id, function (game, me, now) {
    // A player who gave the game up, or whose engine reported its end, is out of it for good.
    if (me.report !== undefined) refuse("unknown_match", 5);
    if (p.build !== game.build) refuse("build_mismatch");
    if (p.takeover !== true && now - me.seen < 60000) refuse("engine_running", 9);
    me.seen = now;
  });
  return spawnAnswer(ctx, found.game, found.me);
}

function rpcGameActive(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  readPayload(payload);
  if (!ctx.userId) refuse("unauthorized", 16);
  var userId = ctx.userId as string;
  var held = nk.storageRead([{ collection: ACTIVE, key: "game", userId: userId }]);
  if (!held.length) return "{}";
  var shown = function (game: GameRecord): GamePlayer | null {
    var me = playerIn(game, userId);
    return me && game.status === "running" && !me.done && me.report === undefined ? me : null;
  };
  var out = changeGame(nk, held[0].value.game_id, function (game, now) {
    return shown(game) !== null && settleDue(game, now);
  });
  var me = out ? shown(out.game) : null;
  if (!out || !me) return "{}";
  var left = Math.max(0, Math.ceil((lastSign(me) + silenceMs(out.game) - Date.now()) / 1000));
  var game = out.game;
  return JSON.stringify({ game: { game_id: game.game_id, node: game.node, map_name: game.map_name, left_seconds: left } });
}

// Records one player's end of the game; the last one missing settles it.
function report(me: GamePlayer, result: string, now: number): void {
  if (me.report === undefined) me.report = result;
  me.seen = now;
}

function rpcGameCancel(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  changeRunningGame(nk, ctx, p.game_id, function (_game, me, now) {
    report(me, "cancel", now);
  });
  return "{}";
}

function rpcGameAbandon(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  changeRunningGame(nk, ctx, p.game_id, function (_game, me, now) {
    report(me, "quit", now);
  });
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
  var id = (command as { request_id: string }).request_id;
  var result = (body.result as string) || "none";
  changeGame(nk, found.game.game_id, function (game, now) {
    var me = playerIn(game, found.me.user_id);
    var requests = (me && me.requests) || [];
    // The same request again is answered the same way and changes nothing; so does any finish
    // after the player's first report, which stands.
    if (!me || requests.indexOf(id) >= 0 || game.status !== "running" || me.report !== undefined) return false;
    requests.push(id);
    if (requests.length > REQUESTS_KEPT) requests.splice(0, requests.length - REQUESTS_KEPT);
    me.requests = requests;
    report(me, result, now);
    return true;
  });
  return JSON.stringify({ ok: true });
}

// Events requests a token may make: an engine asks every few seconds, a launcher every few
// minutes; past this it is a flood.
var RELAY_EVENTS_BURST = 20;
var RELAY_EVENTS_PER_MINUTE = 60;

// What the node remembers of a token's events requests (in its cache): the game's status and
// when the record last heard of the player, so the record is read and written at most once per
// `every` milliseconds whatever the engine sends.
interface RelaySign {
  status: string;
  at: number;
  every: number;
}

function cachedSign(nk: nkruntime.Nakama, key: string): RelaySign | null {
  var held = nk.localcacheGet(key);
  if (typeof held !== "string") return null;
  try {
    var sign = JSON.parse(held) as RelaySign;
    return typeof sign.at === "number" && typeof sign.every === "number" && typeof sign.status === "string" ? sign : null;
  } catch (_e) {
    return null;
  }
}

// Keep-alive of a running engine: no events of its own to give. Liveness stays in the node's
// cache; the game record learns of it at most once per sign interval.
function rpcRelayEvents(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var token = relayCall(ctx, payload).token;
  if (typeof token !== "string" || token.length > 100) return refuse("unauthorized", 16);
  var key = "relay.sign." + token;
  var sign = cachedSign(nk, key);
  // An unknown token is refused before it gets a bucket of its own.
  var found = sign ? null : relayPlayer(nk, token);
  var now = Date.now();
  if (!takeToken(nk, "relay.rate." + token, RELAY_EVENTS_BURST, RELAY_EVENTS_PER_MINUTE, now)) return refuse("rate_limited", 8);
  if (!sign || now - sign.at >= sign.every) {
    if (!found) found = relayPlayer(nk, token);
    var userId = found.me.user_id;
    var out = changeGame(nk, found.game.game_id, function (game, at) {
      var me = playerIn(game, userId);
      if (!me || game.status !== "running" || at - me.seen < signWriteMs(game)) return false;
      me.seen = at;
      return true;
    });
    var game = out ? out.game : found.game;
    sign = { status: game.status, at: now, every: signWriteMs(game) };
    nk.localcachePut(key, JSON.stringify(sign), Math.ceil(sign.every / 1000) + 60);
  }
  return JSON.stringify({ events: [], status: sign.status });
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
