// The blob-store seam: map files, their pictures and replays are bytes, not storage objects.
// The module reaches the store over HTTP (nk.httpRequest) at KEST_BLOB_URL + key, bodies as
// base64url text: PUT writes, GET with a Range header reads a slice, POST with "X-Compose"
// joins earlier objects into one (multipart completion), DELETE removes. The local service
// answers the "blob:" address from SQLite; a cluster points it at its object-store gateway.

function blobUrl(ctx: nkruntime.Context, key: string): string {
  return ((ctx.env && ctx.env.KEST_BLOB_URL) || "blob:") + key;
}

function blobCall(
  nk: nkruntime.Nakama,
  ctx: nkruntime.Context,
  key: string,
  method: "get" | "post" | "put" | "delete" | "head",
  headers: { [key: string]: string },
  body: string,
): { code: number; headers: { [key: string]: string }; body: string } {
  var res = nk.httpRequest(blobUrl(ctx, key), method, headers, body, 30000);
  if (res.code >= 500) refuse("service_unavailable", 14);
  return res;
}

function blobPut(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, data: string): void {
  if (blobCall(nk, ctx, key, "put", {}, data).code >= 300) refuse("service_unavailable", 14);
}

// A slice as base64url text; null when the object is missing.
function blobGet(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, offset: number, length: number): string | null {
  var res = blobCall(nk, ctx, key, "get", { Range: "bytes=" + offset + "-" + (offset + length - 1) }, "");
  if (res.code === 404 || res.code === 416) return null;
  if (res.code >= 300) refuse("service_unavailable", 14);
  return res.body;
}

function blobCompose(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, parts: string[]): void {
  if (blobCall(nk, ctx, key, "post", { "X-Compose": "1" }, JSON.stringify(parts)).code >= 300) refuse("service_unavailable", 14);
}

function blobDelete(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string): void {
  blobCall(nk, ctx, key, "delete", {}, "");
}
