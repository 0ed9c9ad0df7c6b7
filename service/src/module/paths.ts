// The product's own HTTP paths ("/kest/config", "/kest/stats", …) as RPCs: a reverse proxy in
// front of Nakama maps each path onto its RPC with the runtime http key and `unwrap`, and the
// local service's paths call the same RPCs. GET parameters arrive in ctx.queryParams.

// Sockets that told their status, and those whose status says they play: Nakama's runtime has no
// count of everyone online, so the status hook keeps these two streams.
var ONLINE_STREAM: nkruntime.Stream = { mode: 101, label: "kest.online" };
var IN_GAME_STREAM: nkruntime.Stream = { mode: 102, label: "kest.in_game" };

// Fixed statements, so that the local service can answer them as well (it knows only these).
var SQL_REGISTERED = "SELECT count(*) AS n FROM users WHERE id <> '00000000-0000-0000-0000-000000000000'";
var SQL_GAMES_24H = "SELECT count(*) AS n FROM storage WHERE collection = 'games' AND create_time >= now() - interval '24 hours'";
var SQL_USER_BY_EMAIL = "SELECT id FROM users WHERE email = $1";

var RESET_REQUESTS = "reset_requests";
var RESET_RATE = "reset_rate";

function envText(ctx: nkruntime.Context, name: string): string {
  var v = ctx.env ? ctx.env[name] : undefined;
  return typeof v === "string" ? v : "";
}

function envInt(ctx: nkruntime.Context, name: string, fallback: number, least: number, most: number): number {
  var text = envText(ctx, name);
  if (!/^-?\d{1,15}$/.test(text)) return fallback;
  var n = parseInt(text, 10);
  return n >= least && n <= most ? n : fallback;
}

// A JSON setting of the runtime environment; a broken one counts as absent.
function envJson(ctx: nkruntime.Context, logger: nkruntime.Logger, name: string): unknown {
  var text = envText(ctx, name);
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch (_e) {
    logger.warn("%s is not JSON; ignored", name);
    return undefined;
  }
}

// One query parameter; given twice it is refused.
function queryParam(ctx: nkruntime.Context, name: string): string | undefined {
  var q = ctx.queryParams || {};
  if (!Object.prototype.hasOwnProperty.call(q, name)) return undefined;
  var values = q[name] || [];
  if (values.length > 1) refuse("invalid_request");
  return values.length ? String(values[0]) : undefined;
}

function queryInt(ctx: nkruntime.Context, name: string, most: number): number {
  var v = queryParam(ctx, name);
  if (v === undefined || v === "") return 0;
  if (!/^\d{1,10}$/.test(v)) refuse("invalid_request");
  var n = parseInt(v, 10);
  if (n > most) refuse("invalid_request");
  return n;
}

function publicConfig(ctx: nkruntime.Context): { [key: string]: unknown } {
  var builds = envText(ctx, "KEST_ALLOWED_BUILDS");
  var list: string[] = [];
  var parts = builds ? builds.split(",") : [];
  for (var i = 0; i < parts.length; i++) {
    var b = parts[i].replace(/^\s+|\s+$/g, "");
    if (b) list.push(b);
  }
  return {
    min_launcher: envInt(ctx, "KEST_MIN_LAUNCHER", 0, 0, 9e15),
    allowed_builds: list,
    ranked_node: envText(ctx, "KEST_RANKED_NODE") || ctx.node,
    guest_enabled: envText(ctx, "KEST_GUEST_ENABLED") !== "false",
    linked: envText(ctx, "KEST_LINKED") === "true",
  };
}

// The public settings, and the ranked queues an official map can seat a group of, so that the
// page can say before a search that one finds no room.
function rpcKestConfig(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, _payload: string): string {
  var config = publicConfig(ctx);
  config.ranked_queues = rankedQueues(nk);
  return JSON.stringify(config);
}

// The nodes the launcher may pick from: the operator's list, else this node at its public address.
function nodesDocument(ctx: nkruntime.Context, logger: nkruntime.Logger): unknown[] {
  var given = envJson(ctx, logger, "KEST_NODES");
  if (isArray(given)) return given;
  var url = envText(ctx, "KEST_SERVICE_URL");
  return url ? [{ name: ctx.node, url: url }] : [];
}

function rpcKestNodes(ctx: nkruntime.Context, logger: nkruntime.Logger, _nk: nkruntime.Nakama, _payload: string): string {
  var relays = envJson(ctx, logger, "KEST_RELAYS");
  return JSON.stringify({ nodes: nodesDocument(ctx, logger), relays: isArray(relays) ? relays : [] });
}

// "/nodes.json": the same list without the relays.
function rpcKestNodesJson(ctx: nkruntime.Context, logger: nkruntime.Logger, _nk: nkruntime.Nakama, _payload: string): string {
  return JSON.stringify({ nodes: nodesDocument(ctx, logger) });
}

function rpcKestReady(_ctx: nkruntime.Context, _logger: nkruntime.Logger, _nk: nkruntime.Nakama, _payload: string): string {
  return JSON.stringify({ ready: true });
}

function sqlCount(nk: nkruntime.Nakama, query: string, args: unknown[]): number {
  var rows = nk.sqlQuery(query, args);
  var n = rows.length ? Number(rows[0].n) : 0;
  return isFinite(n) ? n : 0;
}

function rpcKestStats(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama, _payload: string): string {
  return JSON.stringify({
    online: nk.streamCount(ONLINE_STREAM),
    in_game: nk.streamCount(IN_GAME_STREAM),
    registered: sqlCount(nk, SQL_REGISTERED, []),
    games_24h: sqlCount(nk, SQL_GAMES_24H, []),
    announcement: currentAnnouncement(ctx, logger, nk),
  });
}

// The public leaderboard: "leaderboard.list" with no caller, 50 rows.
function rpcKestLeaderboard(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama, _payload: string): string {
  var body = {
    queue: queryParam(ctx, "queue") || "",
    season: queryInt(ctx, "season", 100000),
    offset: queryInt(ctx, "offset", 1000000),
    limit: 50,
  };
  return rpcLeaderboardList({ env: ctx.env, node: ctx.node }, logger, nk, JSON.stringify(body));
}

// Every socket that sets its status counts as online; a status whose state is "in_game" also
// counts as playing. Nakama drops a closed socket from every stream by itself.
function beforeStatusUpdate(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, envelope: nkruntime.EnvelopeStatusUpdate): nkruntime.EnvelopeStatusUpdate {
  if (!ctx.userId || !ctx.sessionId) return envelope;
  var status = envelope.statusUpdate ? envelope.statusUpdate.status : undefined;
  var state = "";
  if (typeof status === "string" && status) {
    try {
      var parsed = JSON.parse(status);
      if (isObject(parsed) && typeof parsed.state === "string") state = parsed.state;
    } catch (_e) {
      state = "";
    }
  }
  nk.streamUserJoin(ctx.userId, ctx.sessionId, ONLINE_STREAM, true, false);
  // A status of nobody (appearing offline) still plays no game anyone can see.
  if (state === "in_game") nk.streamUserJoin(ctx.userId, ctx.sessionId, IN_GAME_STREAM, true, false);
  else nk.streamUserLeave(ctx.userId, ctx.sessionId, IN_GAME_STREAM);
  return envelope;
}

// Counts one request against a window of an hour, over the count read; false once the window
// is used up.
function takeResetAllowance(nk: nkruntime.Nakama, key: string, most: number, now: number): boolean {
  return updateStorage(nk, [{ collection: RESET_RATE, key: key, userId: SYSTEM_USER }], function (found) {
    var held = foundObject(found, RESET_RATE, key, SYSTEM_USER);
    var v = held ? held.value : null;
    var fresh = !v || typeof v.since !== "number" || now - v.since >= 3600000;
    var count = fresh ? 0 : typeof v!.count === "number" ? v!.count : 0;
    if (count >= most) return { writes: [], result: false };
    var value = { since: fresh ? now : v!.since, count: count + 1 };
    return { writes: [{ collection: RESET_RATE, key: key, userId: SYSTEM_USER, value: value, permissionRead: 0, permissionWrite: 0 }], result: true };
  });
}

// A password reset request: recorded for the operator, not mailed. The answer is the same for
// known and unknown addresses.
function rpcKestResetRequest(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!onlyFields(p, { email: "string" })) refuse("invalid_request");
  var email = normalEmail(p.email as string);
  if (!isEmail(email)) refuse("invalid_email");
  var now = Date.now();
  var address = ctx.clientIp || "";
  var perAddress = envInt(ctx, "KEST_RESET_PER_ADDRESS", 10, 1, 1e9);
  var perEmail = envInt(ctx, "KEST_RESET_PER_EMAIL", 3, 1, 1e9);
  if (!takeResetAllowance(nk, "a:" + address, perAddress, now) || !takeResetAllowance(nk, "e:" + nk.sha256Hash(email), perEmail, now)) {
    refuse("rate_limited", 8);
  }
  var rows = nk.sqlQuery(SQL_USER_BY_EMAIL, [email]);
  var userId = rows.length && typeof rows[0].id === "string" ? (rows[0].id as string) : "";
  // Keys sort by time, so the operator's list reads oldest first.
  var key = ("000000000000000" + now).slice(-15) + "-" + nk.uuidv4();
  nk.storageWrite([
    {
      collection: RESET_REQUESTS,
      key: key,
      userId: SYSTEM_USER,
      value: { email: email, address: address, user_id: userId, created_at: now },
      permissionRead: 0,
      permissionWrite: 0,
    },
  ]);
  return "{}";
}
