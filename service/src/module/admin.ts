// Operator calls. Nakama runs an RPC with no user only for a caller holding the runtime http key
// (server to server), so a call that carries a user is a player's, and refused.

var PUBLICATION_STATES = ["official", "public", "private"];

function operatorOnly(ctx: nkruntime.Context): void {
  if (ctx.userId) refuse("forbidden", 7);
}

// What ranked play and room set-up need of an official map: its starts (players), known game
// modes and its bytes.
function playableRecord(v: { [key: string]: unknown }): boolean {
  if (!readMapRecord(v) || !isInt(v.players, 2, 30) || !isInt(v.byte_length, 1, MAP_MAX_BYTES)) return false;
  var modes = v.game_modes;
  if (!isArray(modes) || !modes.length) return false;
  for (var i = 0; i < modes.length; i++) if (MAP_TAGS.indexOf(modes[i] as string) < 0) return false;
  return true;
}

// {sha256, state: "official" | "public" | "private"}: who sees an uploaded map, and whether ranked
// play uses it. Answers the map as the library shows it.
function rpcAdminMapPublish(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  if (!onlyFields(p, { sha256: "string", state: "string" })) refuse("invalid_request");
  var sha = digestOf(p.sha256);
  var state = p.state as string;
  if (PUBLICATION_STATES.indexOf(state) < 0) refuse("invalid_request");
  // The record also changes when a game on the map settles: written over the version read.
  var record = updateStorage(nk, [{ collection: MAPS, key: sha, userId: SYSTEM_USER }], function (found) {
    var held = foundObject(found, MAPS, sha, SYSTEM_USER);
    var v = held ? held.value : null;
    if (!v || (v.status !== undefined && v.status !== "ready")) return refuse("not_found", 5);
    if (state === "official" && !playableRecord(v)) refuse("invalid_map", 9);
    v.official = state === "official";
    v.public = state !== "private";
    return { writes: [{ collection: MAPS, key: sha, userId: SYSTEM_USER, value: v, permissionRead: 2, permissionWrite: 0 }], result: v };
  });
  logger.info("map %s is now %s", sha, state);
  return JSON.stringify(mapView(record, "", false));
}

// {limit?, cursor?}: the recorded password reset requests, oldest first.
function rpcAdminResetRequests(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  for (var k in p) if (Object.prototype.hasOwnProperty.call(p, k) && k !== "limit" && k !== "cursor") refuse("invalid_request");
  var limit = p.limit === undefined ? 100 : p.limit;
  if (!isInt(limit, 1, 100) || (p.cursor !== undefined && !isText(p.cursor, 0, 256))) refuse("invalid_request");
  var page = nk.storageList(SYSTEM_USER, RESET_REQUESTS, limit as number, (p.cursor as string) || "");
  var requests: { [key: string]: unknown }[] = [];
  var objects = page.objects || [];
  for (var i = 0; i < objects.length; i++) requests.push(objects[i].value);
  var out: { [key: string]: unknown } = { requests: requests };
  if (page.cursor) out.cursor = page.cursor;
  return JSON.stringify(out);
}
