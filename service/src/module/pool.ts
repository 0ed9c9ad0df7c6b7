// The starter pool: official maps the project writes itself (mapwriter.ts), stored when the
// module first loads on a service that never held them, so that ranked 1v1 and 2v2 find a map
// from the start. What is stored then is the operator's: a later load never touches it, and an
// unpublished pool map stays unpublished.

var STARTER_POOL: MapDesign[] = [
  { name: "Kestrel Meadow", players: 2, width: 50, height: 50, theater: "TEMPERATE", modes: "standard", seed: 2 },
  { name: "Kestrel Crossroads", players: 4, width: 60, height: 60, theater: "TEMPERATE", modes: "standard,teamgame", seed: 4 },
  { name: "Kestrel Tundra", players: 6, width: 70, height: 70, theater: "SNOW", modes: "standard,teamgame", seed: 6 },
  { name: "Kestrel Dunes", players: 8, width: 80, height: 80, theater: "DESERT", modes: "standard,teamgame", seed: 8 },
];

// The mark that the pool was stored once; its presence alone counts.
var POOL_MARK = { collection: "starter_pool", key: "seeded" };

// The writer's maps as the runtime stores them; its base64 calls are native, where a script
// loop over the bytes takes seconds in Nakama's interpreter.
function starterMapTexts(nk: nkruntime.Nakama): string[] {
  var base64 = function (bytes: Uint8Array): string {
    return nk.base64Encode(wholeBuffer(bytes), true);
  };
  var texts: string[] = [];
  for (var i = 0; i < STARTER_POOL.length; i++) texts.push(writeMap(STARTER_POOL[i], base64).text);
  return texts;
}

// Stores one written map as an official one, unless a record of its bytes exists. Another
// node loading at once may store the same map: its record is written only where none is, and
// the bytes it keeps are the same bytes.
function storePoolMap(nk: nkruntime.Nakama, ctx: nkruntime.Context, logger: nkruntime.Logger, text: string): string {
  var sha = nk.sha256Hash(text);
  if (storedMap(nk, sha)) return sha;
  // The text is ASCII: its UTF-8 bytes are its characters.
  var bytes = new Uint8Array(nk.base64Decode(nk.base64Encode(text, true), true));
  var header = readMapHeader(bytes, "", sha);
  var pixels = header && header.preview ? decodePreview(header.preview, nk) : null;
  var record = header ? newMapRecord(sha, header, bytes.length, true, "", "") : null;
  // What an operator could not make official is not stored.
  if (!header || !header.preview || !pixels || !record || !playableRecord(record)) {
    logger.error("starter pool: the map writer's %s is no playable map", sha);
    return "";
  }
  blobPut(nk, ctx, mapKey(sha), nk.base64UrlEncode(text, false));
  keepThumbnail(nk, ctx, sha, header.preview, pixels);
  record.official = true;
  record.public = true;
  try {
    nk.storageWrite([{ collection: MAPS, key: sha, userId: SYSTEM_USER, value: record, permissionRead: 2, permissionWrite: 0, version: "*" }]);
  } catch (e) {
    if (!isVersionConflict(e)) throw e;
  }
  return sha;
}

// At load: the pool, once per service. KEST_STARTER_POOL=0 leaves it out (a service whose
// official maps are the operator's alone, and tests that need none).
function seedStarterPool(ctx: nkruntime.Context, logger: nkruntime.Logger, nk: nkruntime.Nakama): void {
  if (envText(ctx, "KEST_STARTER_POOL") === "0") return;
  if (nk.storageRead([{ collection: POOL_MARK.collection, key: POOL_MARK.key, userId: SYSTEM_USER }]).length) return;
  var stored: string[] = [];
  var texts = starterMapTexts(nk);
  for (var i = 0; i < texts.length; i++) {
    var sha = storePoolMap(nk, ctx, logger, texts[i]);
    if (!sha) return; // no mark: the next load tries again
    stored.push(sha);
  }
  try {
    nk.storageWrite([
      {
        collection: POOL_MARK.collection,
        key: POOL_MARK.key,
        userId: SYSTEM_USER,
        value: { maps: stored, at: Date.now() },
        permissionRead: 0,
        permissionWrite: 0,
        version: "*",
      },
    ]);
  } catch (e) {
    if (!isVersionConflict(e)) throw e;
  }
  logger.info("starter pool: %v official maps in place", stored.length);
}
