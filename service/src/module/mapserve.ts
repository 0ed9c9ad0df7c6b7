// The stored map files for the operator's HTTP paths: the download by ticket and the thumbnail.
//
// Callable with the runtime's http key only. A remote call answers text, so the bytes go out
// as a JSON line (the byte count and the response headers), then the base64url text of each
// part on a line of its own; the HTTP side (the Node host, or the deployment's nginx) decodes.

function fileAnswer(size: number, headers: { [name: string]: string }, texts: string[]): string {
  return JSON.stringify({ size: size, headers: headers }) + "\n" + texts.join("\n");
}

// A stored blob as a file answer; null when it is missing. Where the gateway serves the bytes
// itself, the answer carries its location instead of them.
function blobFileAnswer(nk: nkruntime.Nakama, ctx: nkruntime.Context, key: string, headers: { [name: string]: string }): string | null {
  var served = blobServed(nk, ctx, key);
  if (!served) return null;
  if (served.location) {
    var h: { [name: string]: string } = { "X-Accel-Redirect": served.location };
    for (var name in headers) h[name] = headers[name];
    return fileAnswer(served.size, h, []);
  }
  var file = blobParts(nk, ctx, key);
  return file ? fileAnswer(file.size, headers, file.texts) : null;
}

function rpcMapFile(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  if (typeof p.ticket !== "string" || !/^[0-9a-f]{64}$/.test(p.ticket)) return refuse("invalid_request");
  var found = nk.storageRead([{ collection: MAP_TICKETS, key: p.ticket, userId: SYSTEM_USER }]);
  if (!found.length) return refuse("not_found", 5);
  // One use: of two calls with the same ticket, only one deletes the version both read.
  try {
    nk.storageDelete([{ collection: MAP_TICKETS, key: p.ticket, userId: SYSTEM_USER, version: found[0].version }]);
  } catch (e) {
    if (/rejected/i.test(String((e && (e as { message?: unknown }).message) || e))) return refuse("not_found", 5);
    throw e;
  }
  var t = found[0].value;
  if (typeof t.sha256 !== "string" || !DIGEST_FORM.test(t.sha256) || typeof t.expires !== "number" || t.expires < Date.now()) {
    return refuse("not_found", 5);
  }
  var answer = blobFileAnswer(nk, ctx, mapKey(t.sha256), {
    "Content-Type": "application/octet-stream",
    "Content-Disposition": 'attachment; filename="' + t.sha256 + '.map"',
    "Cache-Control": "no-store",
  });
  return answer === null ? refuse("not_found", 5) : answer;
}

function thumbKey(sha: string, kind: string): string {
  return "thumbs/" + sha + "." + kind;
}

// A thumbnail is shown in rows, cards and a dialog: a preview past this side is scaled down
// (nearest pixel, aspect kept). Nakama's interpreter needs seconds for a PNG of a 1024 by 1024
// preview, which would make an upload's last part outlast Nakama's request timeout.
var THUMB_MAX_SIDE = 256;

function thumbPng(width: number, height: number, rgb: Uint8Array, from: number): Uint8Array {
  var scale = Math.max(width, height) / THUMB_MAX_SIDE;
  if (scale <= 1) return pngEncode(width, height, rgb, from);
  var w = Math.max(1, Math.round(width / scale));
  var h = Math.max(1, Math.round(height / scale));
  var out = new Uint8Array(w * h * 3);
  for (var y = 0, o = 0; y < h; y++) {
    var row = from + Math.floor((y * height) / h) * width * 3;
    for (var x = 0; x < w; x++, o += 3) {
      var i = row + Math.floor((x * width) / w) * 3;
      out[o] = rgb[i];
      out[o + 1] = rgb[i + 1];
      out[o + 2] = rgb[i + 2];
    }
  }
  return pngEncode(w, h, out, 0);
}

// The map's own preview as a PNG, made at upload. Uploads of earlier versions kept the raw RGB
// (its size in front) instead: their PNG is made from it once, on the first request.
function rpcMapThumb(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  operatorOnly(ctx);
  var p = readPayload(payload);
  var sha = digestOf(p.sha256);
  var headers = { "Content-Type": "image/png", "Cache-Control": "public, max-age=86400, immutable" };
  var made = blobFileAnswer(nk, ctx, thumbKey(sha, "png"), headers);
  if (made !== null) return made;
  var pixels = blobBytes(nk, ctx, thumbKey(sha, "rgb"));
  if (!pixels) return refuse("not_found", 5);
  var w = pixels.length >= 4 ? (pixels[0] << 8) | pixels[1] : 0;
  var h = pixels.length >= 4 ? (pixels[2] << 8) | pixels[3] : 0;
  if (w < 1 || h < 1 || pixels.length !== 4 + w * h * 3) return refuse("not_found", 5);
  var png = thumbPng(w, h, pixels, 4);
  var text = encodeB64Url(nk, png);
  blobPut(nk, ctx, thumbKey(sha, "png"), text);
  return fileAnswer(png.length, headers, [text]);
}
