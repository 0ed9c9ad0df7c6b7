// The map library: the listing's query, what each caller may see, and the plays a settled game counts.

var LIBRARY_SCOPES = ["", "all", "official", "player", "mine"];
var LIBRARY_SORTS = ["plays", "newest", "name", "players"];

interface ListQuery {
  scope: string;
  search: string;
  mode: string;
  sort: string;
  offset: number;
  limit: number;
  uploaders: boolean; // the search text also matches the uploader's name
  everyone: boolean; // the operator's list: every map, whoever may see it
  state: string; // the operator's filter: "official", "public", "private" or "" for all
}

function readListQuery(p: { [key: string]: unknown }, library: boolean): ListQuery {
  var q: ListQuery = { scope: "", search: "", mode: "", sort: library ? "plays" : "name", offset: 0, limit: 50, uploaders: library, everyone: false, state: "" };
  if (p.search !== undefined && !isText(p.search, 0, 96)) refuse("invalid_request");
  if (p.mode !== undefined && p.mode !== "" && MAP_TAGS.indexOf(p.mode as string) < 0) refuse("invalid_request");
  if (p.offset !== undefined && !isInt(p.offset, 0, 100000)) refuse("invalid_request");
  if (p.limit !== undefined && !isInt(p.limit, 1, 100)) refuse("invalid_request");
  if (library) {
    if (p.scope !== undefined && LIBRARY_SCOPES.indexOf(p.scope as string) < 0) refuse("invalid_request");
    if (p.sort !== undefined && p.sort !== "" && LIBRARY_SORTS.indexOf(p.sort as string) < 0) refuse("invalid_request");
    q.scope = (p.scope as string) || "";
    if (p.sort) q.sort = p.sort as string;
  }
  q.search = ((p.search as string) || "").replace(/^\s+|\s+$/g, "").toLowerCase();
  q.mode = (p.mode as string) || "";
  if (p.offset !== undefined) q.offset = p.offset as number;
  if (p.limit !== undefined) q.limit = p.limit as number;
  return q;
}

function publicationState(v: { [key: string]: unknown }): string {
  return v.official === true ? "official" : v.public === true ? "public" : "private";
}

// Every ready map the caller may see and the query asks for, sorted.
function listMaps(nk: nkruntime.Nakama, userId: string, q: ListQuery): { maps: { [key: string]: unknown }[]; total: number } {
  var hits: { [key: string]: unknown }[] = [];
  var owned = q.everyone ? {} : ownedMaps(nk, userId);
  var cursor = "";
  for (var pages = 0; pages < 200; pages++) {
    var page = nk.storageList(SYSTEM_USER, MAPS, 100, cursor);
    var objects = page.objects || [];
    for (var i = 0; i < objects.length; i++) {
      var v = objects[i].value;
      if (!readMapRecord(v) || (v.status !== undefined && v.status !== "ready")) continue;
      var mine = v.uploader_id === userId || owned[v.sha256 as string] === true;
      if (!q.everyone && !(v.official === true || v.public === true || mine)) continue;
      if (q.state && publicationState(v) !== q.state) continue;
      if (q.scope === "official" && v.official !== true) continue;
      if (q.scope === "player" && v.official === true) continue;
      if (q.scope === "mine" && !mine) continue;
      if (q.mode) {
        var tags = isArray(v.game_modes) && v.game_modes.length ? v.game_modes : ["standard"];
        if (tags.indexOf(q.mode) < 0) continue;
      }
      if (q.search) {
        var inName = String(v.name || "").toLowerCase().indexOf(q.search) >= 0;
        var inUploader = q.uploaders && String(v.uploader || "").toLowerCase().indexOf(q.search) >= 0;
        if (!inName && !inUploader) continue;
      }
      hits.push(v);
    }
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  var num = function (v: unknown): number {
    return typeof v === "number" ? v : 0;
  };
  var byName = function (a: { [key: string]: unknown }, b: { [key: string]: unknown }): number {
    var x = String(a.name || "").toLowerCase();
    var y = String(b.name || "").toLowerCase();
    return x < y ? -1 : x > y ? 1 : String(a.sha256) < String(b.sha256) ? -1 : 1;
  };
  hits.sort(function (a, b) {
    var d = 0;
    if (q.sort === "plays") d = num(b.plays) - num(a.plays);
    else if (q.sort === "newest") d = num(b.created_at) - num(a.created_at);
    else if (q.sort === "players") d = num(b.players) - num(a.players);
    else if (a.official !== b.official) d = a.official === true ? -1 : 1;
    return d || byName(a, b);
  });
  var out: { [key: string]: unknown }[] = [];
  for (var k = q.offset; k < hits.length && out.length < q.limit; k++) out.push(mapView(hits[k], userId, owned[hits[k].sha256 as string] === true));
  return { maps: out, total: hits.length };
}

function rpcMapList(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  return JSON.stringify({ maps: listMaps(nk, ctx.userId, readListQuery(p, false)).maps });
}

function rpcMapLibrary(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  return JSON.stringify(listMaps(nk, ctx.userId, readListQuery(p, true)));
}

// A settled game counts for its map: plays, distinct players, last played. Games settling at
// once on one map each count (the record is written over the version read), and a player
// counts once (a play mark is made only where none is).
function countMapPlay(nk: nkruntime.Nakama, sha: string, userIds: string[], at: number): void {
  var keys: nkruntime.StorageReadRequest[] = [{ collection: MAPS, key: sha, userId: SYSTEM_USER }];
  for (var i = 0; i < userIds.length; i++) keys.push({ collection: MAP_PLAYS, key: sha, userId: userIds[i] });
  updateStorage(nk, keys, function (found) {
    var held = foundObject(found, MAPS, sha, SYSTEM_USER);
    if (!held) return { writes: [], result: null };
    var map = held.value;
    var writes: nkruntime.StorageWriteRequest[] = [];
    var fresh = 0;
    for (var k = 0; k < userIds.length; k++) {
      if (foundObject(found, MAP_PLAYS, sha, userIds[k])) continue;
      fresh++;
      writes.push({ collection: MAP_PLAYS, key: sha, userId: userIds[k], value: { at: at }, permissionRead: 0, permissionWrite: 0 });
    }
    map.plays = (typeof map.plays === "number" ? map.plays : 0) + 1;
    map.unique_players = (typeof map.unique_players === "number" ? map.unique_players : 0) + fresh;
    map.last_played_at = at;
    writes.push({ collection: MAPS, key: sha, userId: SYSTEM_USER, value: map, permissionRead: 2, permissionWrite: 0 });
    return { writes: writes, result: null };
  });
}
