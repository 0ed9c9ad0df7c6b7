// The blob seam: map files, their pictures and replays are bytes, kept apart from the records.
//
// By default the bytes are Nakama storage objects of the system user, so a deployment needs no
// other service: a head per blob in "blobs" (its size and its parts, in order) and the bytes as
// base64url text in "blob_parts", one object per part, each at most ~1.4 MB of text. Joining
// uploaded parts writes a new head over the same parts instead of copying bytes, and a range
// read fetches only the parts it covers.
//
// KEST_BLOB_URL points the seam at an object-store gateway instead, over HTTP (nk.httpRequest
// at KEST_BLOB_URL + key, bodies as base64url text): PUT writes, GET with a Range header reads a
// slice, POST with "X-Compose" joins earlier objects into one, DELETE removes.

var BLOBS = "blobs";
var BLOB_PARTS = "blob_parts";
// Longer data is cut into parts of this many bytes (1 MiB of text; a multiple of 3, so each
// part's text stands alone).
var BLOB_PART_BYTES = 786432;
// Data up to this size stays one part (a map upload's chunk is one).
var BLOB_ONE_PART_BYTES = 1048576;

interface BlobHead {
  size: number;
  parts: { k: string; n: number }[]; // keys in BLOB_PARTS, byte counts
}

function blobGateway(ctx: nkruntime.Context): string {
  return (ctx.env && ctx.env.KEST_BLOB_URL) || "";
}

function blobCall(
  nk: nkruntime.Nakama,
  ctx: nkruntime.Context,
  key: string,
  method: "get" | "post" | "put" | "delete" | "head",
  headers: { [key: string]: string },
  body: string,
): { code: number; headers: { [key: string]: string }; body: string } {
  var res = nk.httpRequest(blobGateway(ctx) + key, method, headers, body, 30000);
  if (res.code >= 500) refuse("service_unavailable", 14);
  return res;
}

function readBlobHead(nk: nkruntime.Nakama, key: string): BlobHead | null {
  var found = nk.storageRead([{ collection: BLOBS, key: key, userId: SYSTEM_USER }]);
  if (!found.length) return null;
  var v = found[0].value;
  if (typeof v.size !== "number" || !isArray(v.parts)) return null;
  return v as BlobHead;
}

function writeBlobHead(nk: nkruntime.Nakama, key: string, head: BlobHead, extra: nkruntime.StorageWriteRequest[]): void {
  nk.storageWrite(extra.concat([{ collection: BLOBS, key: key, userId: SYSTEM_USER, value: head, permissionRead: 0, permissionWrite: 0 }]));
}

// Bytes of a base64url text without padding.
function textBytes(text: string): number {
  return Math.floor((text.length * 3) / 4);
}

// Removes the parts a replaced head held that the new one does not.
function dropBlobParts(nk: nkruntime.Nakama, old: BlobHead | null, kept: BlobHead | null, also: nkruntime.StorageDeleteRequest[]): void {
  var keep: { [key: string]: boolean } = {};
  if (kept) for (var i = 0; i < kept.parts.length; i++) keep[kept.parts[i].k] = true;
  var gone = also.slice();
  if (old) for (var j = 0; j < old.parts.length; j++) if (!keep[old.parts[j].k]) gone.push({ collection: BLOB_PARTS, key: old.parts[j].k, userId: SYSTEM_USER });
  if (gone.length) nk.storageDelete(gone);
}

// Stores base64url text (already checked by the caller) under the key, replacing what was there.
function blobPut(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, data: string): void {
  if (blobGateway(ctx)) {
    if (blobCall(nk, ctx, key, "put", {}, data).code >= 300) refuse("service_unavailable", 14);
    return;
  }
  var old = readBlobHead(nk, key);
  var head: BlobHead = { size: textBytes(data), parts: [] };
  var writes: nkruntime.StorageWriteRequest[] = [];
  var step = head.size <= BLOB_ONE_PART_BYTES ? data.length : (BLOB_PART_BYTES / 3) * 4;
  var at = 0;
  do {
    var text = data.substring(at, at + step);
    var partKey = nk.uuidv4();
    head.parts.push({ k: partKey, n: textBytes(text) });
    writes.push({ collection: BLOB_PARTS, key: partKey, userId: SYSTEM_USER, value: { d: text }, permissionRead: 0, permissionWrite: 0 });
    at += step;
  } while (at < data.length);
  writeBlobHead(nk, key, head, writes);
  dropBlobParts(nk, old, head, []);
}

function readBlobPart(nk: nkruntime.Nakama, key: string): string {
  var found = nk.storageRead([{ collection: BLOB_PARTS, key: key, userId: SYSTEM_USER }]);
  // A head whose part is gone is a fault of the store, not a missing blob.
  if (!found.length || typeof found[0].value.d !== "string") return refuse("service_unavailable", 14);
  return found[0].value.d as string;
}

// A slice as base64url text; null when the object is missing or the slice starts past its end.
function blobGet(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, offset: number, length: number): string | null {
  if (blobGateway(ctx)) {
    var res = blobCall(nk, ctx, key, "get", { Range: "bytes=" + offset + "-" + (offset + length - 1) }, "");
    if (res.code === 404 || res.code === 416) return null;
    if (res.code >= 300) refuse("service_unavailable", 14);
    return res.body;
  }
  var head = readBlobHead(nk, key);
  if (!head || offset >= head.size) return null;
  var end = Math.min(head.size, offset + length);
  var out: Uint8Array | null = null;
  for (var i = 0, start = 0; i < head.parts.length && start < end; start += head.parts[i].n, i++) {
    var part = head.parts[i];
    if (start + part.n <= offset) continue;
    var text = readBlobPart(nk, part.k);
    // A whole part, as the launcher's steps read an upload's parts: its text as kept.
    if (start === offset && start + part.n === end) return text;
    if (!out) out = new Uint8Array(end - offset);
    var bytes = new Uint8Array(nk.base64UrlDecode(text, false));
    var from = Math.max(offset, start) - start;
    var to = Math.min(end, start + part.n) - start;
    out.set(bytes.subarray(from, to), start + from - offset);
  }
  return out ? encodeB64Url(nk, out) : "";
}

// The whole blob as the base64url texts of its parts, in order; null when missing.
function blobParts(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string): { size: number; texts: string[] } | null {
  if (blobGateway(ctx)) {
    var res = blobCall(nk, ctx, key, "get", {}, "");
    if (res.code === 404) return null;
    if (res.code >= 300) refuse("service_unavailable", 14);
    return { size: textBytes(res.body), texts: [res.body] };
  }
  var head = readBlobHead(nk, key);
  if (!head) return null;
  var texts: string[] = [];
  // One part a call: a host that answers storage calls between others keeps answering them.
  for (var i = 0; i < head.parts.length; i++) texts.push(readBlobPart(nk, head.parts[i].k));
  return { size: head.size, texts: texts };
}

// Where the gateway serves a blob's bytes itself: the X-Accel-Redirect of its HEAD answer (as
// nginx reads that header), with the blob's size. Null when the gateway has no such blob; a
// location of "" when its bytes must come through the module (storage objects, or a gateway that
// only answers).
function blobServed(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string): { size: number; location: string } | null {
  if (!blobGateway(ctx)) return { size: 0, location: "" };
  var res = blobCall(nk, ctx, key, "head", {}, "");
  if (res.code === 404) return null;
  if (res.code >= 300) refuse("service_unavailable", 14);
  var location = "";
  var size = -1;
  for (var name in res.headers) {
    if (name.toLowerCase() === "x-accel-redirect") location = String(res.headers[name]);
    if (name.toLowerCase() === "content-length" && /^[0-9]{1,15}$/.test(String(res.headers[name]))) size = Number(res.headers[name]);
  }
  return size < 0 ? { size: 0, location: "" } : { size: size, location: location };
}

// The whole blob as bytes, into `into` at `at` when given; null when missing or of another size.
function blobBytes(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, into?: Uint8Array, at?: number): Uint8Array | null {
  var file = blobParts(nk, ctx, key);
  if (!file) return null;
  var out = into || new Uint8Array(file.size);
  var o = at || 0;
  if (o + file.size > out.length) return null;
  for (var i = 0; i < file.texts.length; i++) {
    var bytes = new Uint8Array(nk.base64UrlDecode(file.texts[i], false));
    if (o + bytes.length > out.length) return null;
    out.set(bytes, o);
    o += bytes.length;
  }
  return o === (at || 0) + file.size ? out : null;
}

// Joins earlier blobs, in order, into one under the key. The sources are used up: their parts
// now belong to the joined blob and their keys are gone.
function blobCompose(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, sources: string[]): void {
  if (blobGateway(ctx)) {
    if (blobCall(nk, ctx, key, "post", { "X-Compose": "1" }, JSON.stringify(sources)).code >= 300) refuse("service_unavailable", 14);
    return;
  }
  var reads: nkruntime.StorageReadRequest[] = [];
  for (var i = 0; i < sources.length; i++) reads.push({ collection: BLOBS, key: sources[i], userId: SYSTEM_USER });
  var found = nk.storageRead(reads);
  var heads: { [key: string]: BlobHead } = {};
  for (var f = 0; f < found.length; f++) heads[found[f].key] = found[f].value as BlobHead;
  var joined: BlobHead = { size: 0, parts: [] };
  var gone: nkruntime.StorageDeleteRequest[] = [];
  for (var s = 0; s < sources.length; s++) {
    var h = heads[sources[s]];
    if (!h || !isArray(h.parts)) return refuse("service_unavailable", 14);
    joined.size += h.size;
    joined.parts = joined.parts.concat(h.parts);
    gone.push({ collection: BLOBS, key: sources[s], userId: SYSTEM_USER });
  }
  var old = readBlobHead(nk, key);
  writeBlobHead(nk, key, joined, []);
  dropBlobParts(nk, old, joined, gone);
}

function blobDelete(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string): void {
  if (blobGateway(ctx)) {
    blobCall(nk, ctx, key, "delete", {}, "");
    return;
  }
  var head = readBlobHead(nk, key);
  if (head) dropBlobParts(nk, head, null, [{ collection: BLOBS, key: key, userId: SYSTEM_USER }]);
}
