// Map uploads and downloads. A map record exists only once its whole file is
// stored, its digest matches and its header reads as a map: half uploads live under the
// uploader in "map_uploads" and never show in a list.

var MAPS = "maps";
var MAP_UPLOADS = "map_uploads";
var MAP_TICKETS = "map_tickets";
var MAP_PLAYS = "map_plays"; // per player and map: the player has played it
// Per player and map: the player uploaded it. The record keeps only the first uploader, yet the
// same file sent again by someone else is theirs too.
var MAP_OWNED = "map_owned";
var MAP_RATE = "map_rate";
var CHUNK_BYTES = 1048576;
var UPLOADS_OPEN_MAX = 3;
var UPLOADS_PER_HOUR = 30;
var TICKET_MS = 60000;

interface UploadState {
  v: number; // UPLOAD_FORM; an upload kept in another form starts over
  byte_length: number;
  received: number;
  name: string;
  scan: LineScan;
  parts: number[];
  created: number;
  h?: string | null; // the running digest (digestFeed); null: the whole file is hashed at the end
}

var UPLOAD_FORM = 2;

function isoTime(ms: number): string {
  return new Date(ms).toISOString();
}

function digestOf(v: unknown): string {
  if (typeof v !== "string" || !DIGEST_FORM.test(v)) refuse("invalid_request");
  return v as string;
}

function storedMap(nk: nkruntime.Nakama, sha: string): { [key: string]: unknown } | null {
  var found = nk.storageRead([{ collection: MAPS, key: sha, userId: SYSTEM_USER }]);
  return found.length ? found[0].value : null;
}

function partKey(userId: string, sha: string, offset: number): string {
  return "uploads/" + userId + "/" + sha + "/" + offset;
}

function mapKey(sha: string): string {
  return "maps/" + sha + ".map";
}

// The record the calls answer: the map record plus what the library shows.
function mapView(v: { [key: string]: unknown }, userId: string, owned: boolean): { [key: string]: unknown } {
  var rec = readMapRecord(v) as MapRecord;
  var out: { [key: string]: unknown } = {};
  for (var k in rec) if (Object.prototype.hasOwnProperty.call(rec, k)) out[k] = (rec as unknown as { [key: string]: unknown })[k];
  out.public = v.public === true;
  out.status = typeof v.status === "string" ? v.status : "ready";
  out.has_thumb = v.has_thumb === true;
  out.mine = !!userId && (owned || v.uploader_id === userId);
  out.uploader = typeof v.uploader === "string" ? v.uploader : "";
  out.uploader_id = typeof v.uploader_id === "string" ? v.uploader_id : "";
  out.created_at = typeof v.created_at === "number" ? isoTime(v.created_at) : "";
  out.plays = typeof v.plays === "number" ? v.plays : 0;
  out.unique_players = typeof v.unique_players === "number" ? v.unique_players : 0;
  out.last_played_at = typeof v.last_played_at === "number" ? isoTime(v.last_played_at) : "";
  return out;
}

function ownMap(nk: nkruntime.Nakama, userId: string, sha: string): void {
  nk.storageWrite([{ collection: MAP_OWNED, key: sha, userId: userId, value: { at: Date.now() }, permissionRead: 0, permissionWrite: 0 }]);
}

function ownsMap(nk: nkruntime.Nakama, userId: string, sha: string): boolean {
  return !!userId && nk.storageRead([{ collection: MAP_OWNED, key: sha, userId: userId }]).length > 0;
}

// Digests of every map the user uploaded.
function ownedMaps(nk: nkruntime.Nakama, userId: string): { [sha: string]: boolean } {
  var owned: { [sha: string]: boolean } = {};
  var cursor = "";
  for (var pages = 0; pages < 200; pages++) {
    var page = nk.storageList(userId, MAP_OWNED, 100, cursor);
    var objects = page.objects || [];
    for (var i = 0; i < objects.length; i++) owned[objects[i].key] = true;
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  return owned;
}

// Someone else already sent these bytes: the caller's upload is complete all the same.
function alreadyStored(nk: nkruntime.Nakama, ctx: nkruntime.Context, userId: string, sha: string, done: { [key: string]: unknown }): { [key: string]: unknown } {
  var found = nk.storageRead([{ collection: MAP_UPLOADS, key: sha, userId: userId }]);
  if (found.length) dropUpload(nk, ctx, userId, sha, found[0].value as UploadState);
  ownMap(nk, userId, sha);
  return { status: "ready", received: done.byte_length, map: mapView(done, userId, true) };
}

// Counted over the version read, so that uploads begun at once each count.
function takeUploadAllowance(nk: nkruntime.Nakama, userId: string, now: number): void {
  updateStorage(nk, [{ collection: MAP_RATE, key: "uploads", userId: userId }], function (found) {
    var held = foundObject(found, MAP_RATE, "uploads", userId);
    var v = held ? held.value : null;
    var since = v && typeof v.since === "number" && now - v.since < 3600000 ? v.since : now;
    var count = v && since === v.since && typeof v.count === "number" ? v.count : 0;
    if (count >= UPLOADS_PER_HOUR) refuse("rate_limited", 8);
    return {
      writes: [{ collection: MAP_RATE, key: "uploads", userId: userId, value: { since: since, count: count + 1 }, permissionRead: 0, permissionWrite: 0 }],
      result: null,
    };
  });
}

function openUploads(nk: nkruntime.Nakama, userId: string): number {
  var page = nk.storageList(userId, MAP_UPLOADS, UPLOADS_OPEN_MAX + 1, "");
  return (page.objects || []).length;
}

function rpcMapBegin(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  var userId = ctx.userId;
  var sha = digestOf(p.sha256);
  if (!isInt(p.byte_length, 1, MAP_MAX_BYTES)) refuse(typeof p.byte_length === "number" && p.byte_length > 0 ? "map_too_large" : "invalid_request");
  if (p.name !== undefined && !isText(p.name, 0, 255)) refuse("invalid_request");
  var done = storedMap(nk, sha);
  if (done) return JSON.stringify(alreadyStored(nk, ctx, userId, sha, done));
  return JSON.stringify({ received: openUpload(nk, ctx, userId, sha, p.byte_length as number, (p.name as string) || "", true), status: "uploading" });
}

// Opens the upload of a file under its uploader and answers the bytes already received. A
// player's unfinished upload of the same length goes on where it stopped, and players are held
// to their upload limits; the operator's starts over.
function openUpload(nk: nkruntime.Nakama, ctx: nkruntime.Context, userId: string, sha: string, byteLength: number, name: string, player: boolean): number {
  for (var attempt = 1; ; attempt++) {
    var found = nk.storageRead([{ collection: MAP_UPLOADS, key: sha, userId: userId }]);
    if (player && found.length && found[0].value.v === UPLOAD_FORM && found[0].value.byte_length === byteLength) return found[0].value.received;
    if (player && !found.length && openUploads(nk, userId) >= UPLOADS_OPEN_MAX) refuse("rate_limited", 8);
    var now = Date.now();
    if (player && attempt === 1) takeUploadAllowance(nk, userId, now);
    if (found.length) dropParts(nk, ctx, userId, sha, found[0].value as UploadState);
    var state: UploadState = { v: UPLOAD_FORM, byte_length: byteLength, received: 0, name: name, scan: scanStart(), parts: [], created: now, h: digestBegin(nk) };
    // Over the upload read: a begin or a part of the same upload meanwhile makes this one look again.
    var write = { collection: MAP_UPLOADS, key: sha, userId: userId, value: state, permissionRead: 0, permissionWrite: 0, version: found.length ? found[0].version : "*" };
    if (writeOnce(nk, [write], attempt)) return 0;
  }
}

function dropParts(nk: nkruntime.Nakama, ctx: nkruntime.Context, userId: string, sha: string, state: UploadState): void {
  for (var i = 0; i < state.parts.length; i++) blobDelete(nk, ctx, partKey(userId, sha, state.parts[i]));
}

function dropUpload(nk: nkruntime.Nakama, ctx: nkruntime.Context, userId: string, sha: string, state: UploadState): void {
  dropParts(nk, ctx, userId, sha, state);
  nk.storageDelete([{ collection: MAP_UPLOADS, key: sha, userId: userId }]);
}

// Puts an upload back as it was before a part whose bytes could not be kept, so that the part
// can be sent again; unless another call changed the upload since (dropped it, began it again).
function restoreUpload(nk: nkruntime.Nakama, userId: string, sha: string, state: UploadState, version: string): void {
  try {
    nk.storageWrite([{ collection: MAP_UPLOADS, key: sha, userId: userId, value: state, permissionRead: 0, permissionWrite: 0, version: version }]);
  } catch (_e) {
    // changed meanwhile: that call's state stands
  }
}

function rpcMapChunk(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  var userId = ctx.userId;
  var sha = digestOf(p.sha256);
  if (!isInt(p.offset, 0, MAP_MAX_BYTES)) refuse("invalid_request");
  var data = chunkText(p.data);
  var done = storedMap(nk, sha);
  if (done) return JSON.stringify(alreadyStored(nk, ctx, userId, sha, done));
  return JSON.stringify(addChunk(ctx, nk, userId, sha, p.offset as number, data));
}

// One part of a file as base64url text, at most CHUNK_BYTES once decoded.
function chunkText(v: unknown): string {
  if (typeof v !== "string" || v.length === 0) return refuse("invalid_request");
  if (v.length > Math.ceil((CHUNK_BYTES * 4) / 3)) refuse("invalid_map_chunk");
  return v;
}

// Adds the part at `offset` to the user's open upload; the last part finishes it.
function addChunk(ctx: nkruntime.Context, nk: nkruntime.Nakama, userId: string, sha: string, offset: number, data: string): { [key: string]: unknown } {
  for (var attempt = 1; ; attempt++) {
    var found = nk.storageRead([{ collection: MAP_UPLOADS, key: sha, userId: userId }]);
    if (!found.length || found[0].value.v !== UPLOAD_FORM) return refuse("invalid_map_chunk", 5);
    var before = JSON.parse(JSON.stringify(found[0].value)) as UploadState;
    var state = found[0].value as UploadState;
    if (offset !== state.received) refuse("map_offset");
    var bytes = decodeB64Url(nk, data);
    if (!bytes) return refuse("invalid_map_chunk");
    if (state.received + bytes.length > state.byte_length) refuse("map_too_large");
    // The header is read as the parts come, and the digest where the runtime can carry one.
    scanFeed(state.scan, bytes, latin1Native(nk, bytes));
    state.h = digestFeed(nk, state.h, bytes);
    state.parts.push(offset);
    if (state.scan.bad) {
      dropUpload(nk, ctx, userId, sha, state);
      return refuse("invalid_map");
    }
    state.received += bytes.length;
    // The part is claimed before its bytes are stored: of two calls sending it at once, only the
    // one whose claim lands writes bytes, so the stored bytes are those the scan has read.
    var claim = writeOnce(
      nk,
      [{ collection: MAP_UPLOADS, key: sha, userId: userId, value: state, permissionRead: 0, permissionWrite: 0, version: found[0].version }],
      attempt,
    );
    if (!claim) continue;
    try {
      blobPut(nk, ctx, partKey(userId, sha, offset), data);
      if (state.received < state.byte_length) return { status: "uploading", received: state.received };
      return finishUpload(ctx, nk, userId, sha, state);
    } catch (e) {
      restoreUpload(nk, userId, sha, before, claim[0].version);
      throw e;
    }
  }
}

// The thumbnail is made here, with the upload's (or import's) other byte work (on the Node host's
// worker thread, in one of Nakama's runtime VMs), so that no request for it ever waits on the encoding.
function keepThumbnail(nk: nkruntime.Nakama, ctx: nkruntime.Context, sha: string, preview: { width: number; height: number }, pixels: Uint8Array): void {
  blobPut(nk, ctx, thumbKey(sha, "png"), encodeB64Url(nk, thumbPng(preview.width, preview.height, pixels, 0)));
}

// A stored map's record, private and unplayed, from its header.
function newMapRecord(sha: string, header: MapHeader, byteLength: number, hasThumb: boolean, uploaderId: string, uploader: string): { [key: string]: unknown } {
  return {
    sha256: sha,
    name: header.name,
    byte_length: byteLength,
    players: header.players,
    width: header.width,
    height: header.height,
    theater: header.theater,
    game_modes: header.game_modes,
    coop_ais: header.coop_ais,
    coop_players: header.coop_players,
    coop_enemies: header.coop_enemies,
    official: false,
    public: false,
    status: "ready",
    has_thumb: hasThumb,
    name_key: header.name.toLowerCase(),
    uploader_id: uploaderId,
    uploader: uploader,
    created_at: Date.now(),
    plays: 0,
    unique_players: 0,
  };
}

// The digest of the stored parts, joined: where no running digest came with them (on Nakama,
// whose runtime hashes only whole texts natively).
function storedDigest(ctx: nkruntime.Context, nk: nkruntime.Nakama, userId: string, sha: string, state: UploadState): string {
  var whole = new Uint8Array(state.byte_length);
  for (var i = 0; i < state.parts.length; i++) {
    if (!blobBytes(nk, ctx, partKey(userId, sha, state.parts[i]), whole, state.parts[i])) return refuse("service_unavailable", 14);
  }
  return sha256Hex(nk, whole);
}

// The last chunk arrived: check the digest and the header, then keep the file, its picture
// and its record. Any refusal removes every byte of the upload.
function finishUpload(ctx: nkruntime.Context, nk: nkruntime.Nakama, userId: string, sha: string, state: UploadState): { [key: string]: unknown } {
  if ((digestHex(nk, state.h) || storedDigest(ctx, nk, userId, sha, state)) !== sha) {
    dropUpload(nk, ctx, userId, sha, state);
    return refuse("map_digest");
  }
  var header = readMapHeader(state.scan, state.name, sha);
  var pixels = header && header.preview ? decodePreview(header.preview, nk) : null;
  if (!header || (header.preview && !pixels)) {
    dropUpload(nk, ctx, userId, sha, state);
    return refuse("invalid_map");
  }
  var parts: string[] = [];
  for (var k = 0; k < state.parts.length; k++) parts.push(partKey(userId, sha, state.parts[k]));
  blobCompose(nk, ctx, mapKey(sha), parts);
  if (pixels && header.preview) keepThumbnail(nk, ctx, sha, header.preview, pixels);
  var users = nk.usersGetId([userId]);
  var record = newMapRecord(sha, header, state.byte_length, pixels !== null, userId, users.length ? users[0].username : "");
  try {
    nk.storageWrite([{ collection: MAPS, key: sha, userId: SYSTEM_USER, value: record, permissionRead: 2, permissionWrite: 0, version: "*" }]);
  } catch (e) {
    var first = isVersionConflict(e) ? storedMap(nk, sha) : null;
    if (!first) throw e;
    // Someone else's upload of the same bytes finished first: this one is done all the same.
    return alreadyStored(nk, ctx, userId, sha, first);
  }
  ownMap(nk, userId, sha);
  dropUpload(nk, ctx, userId, sha, state);
  return { status: "ready", received: state.byte_length, map: mapView(record, userId, true) };
}

function rpcMapGet(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var sha = digestOf(p.sha256);
  var done = storedMap(nk, sha);
  if (done) return JSON.stringify(mapView(done, ctx.userId || "", ownsMap(nk, ctx.userId || "", sha)));
  if (ctx.userId) {
    var found = nk.storageRead([{ collection: MAP_UPLOADS, key: sha, userId: ctx.userId }]);
    if (found.length) {
      return JSON.stringify({ sha256: sha, status: "uploading", byte_length: found[0].value.byte_length, received: found[0].value.received });
    }
  }
  return refuse("not_found", 5);
}

function readyMap(nk: nkruntime.Nakama, sha: string): { [key: string]: unknown } {
  var done = storedMap(nk, sha);
  if (!done || (done.status !== undefined && done.status !== "ready") || typeof done.byte_length !== "number") refuse("not_found", 5);
  return done as { [key: string]: unknown };
}

function randomToken(nk: nkruntime.Nakama): string {
  return (nk.uuidv4() + nk.uuidv4()).replace(/-/g, "");
}

function rpcMapTicket(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  var sha = digestOf(p.sha256);
  var map = readyMap(nk, sha);
  var ticket = randomToken(nk);
  nk.storageWrite([
    {
      collection: MAP_TICKETS,
      key: ticket,
      userId: SYSTEM_USER,
      value: { sha256: sha, byte_length: map.byte_length, expires: Date.now() + TICKET_MS },
      permissionRead: 0,
      permissionWrite: 0,
    },
  ]);
  return JSON.stringify({ url: "/kest/maps/file?ticket=" + ticket, expires_in: TICKET_MS / 1000 });
}

function rpcMapDownload(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  var sha = digestOf(p.sha256);
  var length = p.length === undefined ? CHUNK_BYTES : p.length;
  if (!isInt(p.offset, 0, MAP_MAX_BYTES) || !isInt(length, 1, CHUNK_BYTES)) refuse("invalid_request");
  var map = readyMap(nk, sha);
  var size = map.byte_length as number;
  var offset = p.offset as number;
  if (offset > size) refuse("invalid_request");
  var take = Math.min(length as number, size - offset);
  var data = take > 0 ? blobGet(nk, ctx, mapKey(sha), offset, take) : "";
  if (data === null) return refuse("not_found", 5);
  return JSON.stringify({ data: data, offset: offset, complete: offset + take >= size });
}
