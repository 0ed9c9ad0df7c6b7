import { PNG } from "pngjs";
import { fail } from "./errors.js";
import { RawBody, type Router } from "./http.js";
import { SYSTEM_USER } from "./storage.js";

const DIGEST = /^[0-9a-f]{64}$/;
const TICKET = /^[0-9a-f]{64}$/;

// The two map paths that answer bytes, not JSON: a download by one-use ticket, and the
// thumbnail made from the map's own preview.
export function registerMapFiles(router: Router): void {
  router.on("GET", "/kest/maps/file", (req) => {
    const g = req.group;
    const ticket = req.query.one("ticket") ?? "";
    if (!TICKET.test(ticket)) fail("invalid_request");
    // One use: whoever takes the ticket owns the download.
    const row = g.storage.take({ collection: "map_tickets", key: ticket, userId: SYSTEM_USER });
    if (!row) return fail("not_found", 404);
    const t = JSON.parse(row.value) as { sha256?: unknown; expires?: unknown };
    if (typeof t.sha256 !== "string" || !DIGEST.test(t.sha256) || typeof t.expires !== "number" || t.expires < Date.now()) {
      return fail("not_found", 404);
    }
    const bytes = g.blobs.get(`maps/${t.sha256}.map`);
    if (!bytes) return fail("not_found", 404);
    return new RawBody(bytes, {
      "Content-Type": "application/octet-stream",
      "Content-Disposition": `attachment; filename="${t.sha256}.map"`,
      "Cache-Control": "no-store",
    });
  });

  router.on("GET", "/kest/maps/thumb", (req) => {
    const g = req.group;
    const sha = req.query.one("sha256") ?? "";
    if (!DIGEST.test(sha)) fail("invalid_request");
    const headers = { "Content-Type": "image/png", "Cache-Control": "public, max-age=86400, immutable" };
    const cached = g.blobs.get(`thumbs/${sha}.png`);
    if (cached) return new RawBody(cached, headers);
    const raw = g.blobs.get(`thumbs/${sha}.rgb`);
    if (!raw || raw.length < 4) return fail("not_found", 404);
    const png = encodeThumb(raw);
    if (!png) return fail("not_found", 404);
    g.blobs.put(`thumbs/${sha}.png`, png);
    return new RawBody(png, headers);
  });
}


// The module's picture: width and height (16 bits each, big end first), then RGB rows.
export function encodeThumb(raw: Buffer): Buffer | undefined {
  const width = raw.readUInt16BE(0);
  const height = raw.readUInt16BE(2);
  if (width < 1 || height < 1 || raw.length !== 4 + width * height * 3) return undefined;
  const png = new PNG({ width, height });
  for (let i = 0, o = 0; i < width * height; i++, o += 4) {
    png.data[o] = raw[4 + i * 3];
    png.data[o + 1] = raw[5 + i * 3];
    png.data[o + 2] = raw[6 + i * 3];
    png.data[o + 3] = 255;
  }
  return PNG.sync.write(png, { colorType: 2 });
}
