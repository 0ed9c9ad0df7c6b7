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

// Sets who sees a stored map and whether ranked play uses it; answers its record. The record
// also changes when a game on the map settles: written over the version read.
function publishMap(nk: nkruntime.Nakama, sha: string, state: string): { [key: string]: unknown } {
  return updateStorage(nk, [{ collection: MAPS, key: sha, userId: SYSTEM_USER }], function (found) {
    var held = foundObject(found, MAPS, sha, SYSTEM_USER);
    var v = held ? held.value : null;
    if (!v || (v.status !== undefined && v.status !== "ready")) return refuse("not_found", 5);
    if (state === "official" && !playableRecord(v)) refuse("map_unplayable", 9);
    v.official = state === "official";
    v.public = state !== "private";
    return { writes: [{ collection: MAPS, key: sha, userId: SYSTEM_USER, value: v, permissionRead: 2, permissionWrite: 0 }], result: v };
  });
}

// The map as the operator's calls answer it: the library's record and its publication state.
function operatorView(v: { [key: string]: unknown }): { [key: string]: unknown } {
  var out = mapView(v, "", false);
  out.state = publicationState(v);
  return out;
}

function publicationOf(v: unknown): string {
  if (typeof v !== "string" || PUBLICATION_STATES.indexOf(v) < 0) return refuse("invalid_request");
  return v;
}

// {sha256, state: "official" | "public" | "private"}: who sees an uploaded map, and whether ranked
// play uses it. Answers the map as the library shows it.
function rpcAdminMapPublish(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  if (!onlyFields(p, { sha256: "string", state: "string" })) refuse("invalid_request");
  var sha = digestOf(p.sha256);
  var state = publicationOf(p.state);
  var record = publishMap(nk, sha, state);
  logger.info("map %s is now %s", sha, state);
  return JSON.stringify(operatorView(record));
}

// A map file given by the operator, checked as a player's upload is, kept under the system user
// and published in the same call. {state, data, name?} carries a whole file of at most one part
// (CHUNK_BYTES); a larger one comes in parts {state, sha256, byte_length, offset, data, name?},
// offset 0 starting over, each answering {status: "uploading", received} until the last, which
// answers {status: "ready", received, map}. A file the service holds already is only published.
function rpcAdminMapImport(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  var kinds: { [key: string]: string } = { state: "string", data: "string" };
  if (p.name !== undefined) kinds.name = "string";
  var parted = p.sha256 !== undefined || p.byte_length !== undefined || p.offset !== undefined;
  if (parted) {
    kinds.sha256 = "string";
    kinds.byte_length = "number";
    kinds.offset = "number";
  }
  if (!onlyFields(p, kinds)) refuse("invalid_request");
  var state = publicationOf(p.state);
  if (p.name !== undefined && !isText(p.name, 0, 255)) refuse("invalid_request");
  var data = chunkText(p.data);
  var sha: string;
  var byteLength: number;
  var offset = 0;
  if (parted) {
    sha = digestOf(p.sha256);
    if (!isInt(p.byte_length, 1, MAP_MAX_BYTES)) refuse((p.byte_length as number) > 0 ? "map_too_large" : "invalid_request");
    if (!isInt(p.offset, 0, MAP_MAX_BYTES)) refuse("invalid_request");
    byteLength = p.byte_length as number;
    offset = p.offset as number;
  } else {
    var whole = decodeB64Url(nk, data);
    if (!whole) return refuse("invalid_map_chunk");
    sha = sha256Hex(nk, whole);
    byteLength = whole.length;
  }
  if (storedMap(nk, sha)) {
    // Parts of an earlier import of these bytes are of no use now.
    dropImport(nk, ctx, sha);
  } else {
    if (offset === 0) openUpload(nk, ctx, SYSTEM_USER, sha, byteLength, (p.name as string) || "", false);
    var answer: { [key: string]: unknown };
    try {
      answer = addChunk(ctx, nk, SYSTEM_USER, sha, offset, data);
    } catch (e) {
      // A refused first part leaves no import behind; a later one may be sent again.
      if (offset === 0) dropImport(nk, ctx, sha);
      throw e;
    }
    if (answer.status !== "ready") return JSON.stringify(answer);
  }
  var record = publishMap(nk, sha, state);
  logger.info("map %s imported as %s", sha, state);
  return JSON.stringify({ status: "ready", received: byteLength, map: operatorView(record) });
}

function dropImport(nk: nkruntime.Nakama, ctx: nkruntime.Context, sha: string): void {
  var open = nk.storageRead([{ collection: MAP_UPLOADS, key: sha, userId: SYSTEM_USER }]);
  if (open.length) dropUpload(nk, ctx, SYSTEM_USER, sha, open[0].value as UploadState);
}

// {state?, search?, offset?, limit?}: every stored map, newest first, with its publication state,
// uploader and plays, for the operator's review. Answers {maps, total}.
function rpcAdminMaps(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  var allowed = ["state", "search", "offset", "limit"];
  for (var k in p) if (Object.prototype.hasOwnProperty.call(p, k) && allowed.indexOf(k) < 0) refuse("invalid_request");
  var q = readListQuery(p, false);
  q.everyone = true;
  q.uploaders = true;
  q.sort = "newest";
  if (p.state !== undefined && p.state !== "") q.state = publicationOf(p.state);
  var listed = listMaps(nk, "", q);
  var maps: { [key: string]: unknown }[] = [];
  for (var i = 0; i < listed.maps.length; i++) {
    var view = listed.maps[i];
    view.state = view.official === true ? "official" : view.public === true ? "public" : "private";
    delete view.mine;
    maps.push(view);
  }
  return JSON.stringify({ maps: maps, total: listed.total });
}

var SETTINGS = "kest_settings";
var ANNOUNCEMENT_CHARS = 500;
var ANNOUNCEMENT_LEVELS = ["info", "warn"];

// {text_en, text_zh, level?}: the announcement the play screen shows, in both languages (one may
// be empty); both empty clears it. What is stored here wins over KEST_ANNOUNCEMENT, a clearing too.
function rpcAdminAnnouncement(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  var kinds: { [key: string]: string } = { text_en: "string", text_zh: "string" };
  if (p.level !== undefined) kinds.level = "string";
  if (!onlyFields(p, kinds)) refuse("invalid_request");
  var en = (p.text_en as string).replace(/^\s+|\s+$/g, "");
  var zh = (p.text_zh as string).replace(/^\s+|\s+$/g, "");
  var level = p.level === undefined ? "info" : (p.level as string);
  if (!isText(en, 0, ANNOUNCEMENT_CHARS) || !isText(zh, 0, ANNOUNCEMENT_CHARS) || ANNOUNCEMENT_LEVELS.indexOf(level) < 0) {
    refuse("invalid_request");
  }
  // The page hides an announcement its user closed until another updated_at comes: every change
  // gets a later one, even within the same millisecond.
  var value = updateStorage(nk, [{ collection: SETTINGS, key: "announcement", userId: SYSTEM_USER }], function (found) {
    var held = foundObject(found, SETTINGS, "announcement", SYSTEM_USER);
    var last = held && typeof held.value.updated_at === "number" ? (held.value.updated_at as number) : 0;
    var v = { text_en: en, text_zh: zh, level: level, updated_at: Math.max(Date.now(), last + 1) };
    return { writes: [{ collection: SETTINGS, key: "announcement", userId: SYSTEM_USER, value: v, permissionRead: 0, permissionWrite: 0 }], result: v };
  });
  logger.info(en || zh ? "announcement set" : "announcement cleared");
  return JSON.stringify({ announcement: announcementView(value) });
}

// What the service statistics carry: `text` in the product's first language, the other beside it.
function announcementView(v: { [key: string]: unknown }): { [key: string]: unknown } | null {
  var en = typeof v.text_en === "string" ? v.text_en : "";
  var zh = typeof v.text_zh === "string" ? v.text_zh : "";
  if (!en && !zh) return null;
  return { text: zh || en, text_en: en, text_zh: zh, level: v.level, updated_at: v.updated_at };
}

// The operator's announcement when one was ever set (null once cleared), else the environment's.
function currentAnnouncement(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama): unknown {
  var found = nk.storageRead([{ collection: SETTINGS, key: "announcement", userId: SYSTEM_USER }]);
  if (found.length) return announcementView(found[0].value);
  var given = envJson(ctx, logger, "KEST_ANNOUNCEMENT");
  return isObject(given) ? given : null;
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
