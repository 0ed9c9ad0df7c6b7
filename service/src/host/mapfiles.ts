import { fail } from "./errors.js";
import { FileStream, RawBody, type Req, type Router } from "./http.js";

// The two map paths that answer bytes, not JSON: a download by one-use ticket, and the
// thumbnail made from the map's own preview. Both are the module's http-key calls, which a
// Nakama deployment's nginx makes for the same paths (deploy/nakama/kest-files.js).
export function registerMapFiles(router: Router): void {
  router.on("GET", "/kest/maps/file", (req) => moduleFile(req, "kest.map_file", { ticket: req.query.one("ticket") ?? "" }));
  router.on("GET", "/kest/maps/thumb", (req) => moduleFile(req, "kest.map_thumb", { sha256: req.query.one("sha256") ?? "" }));
}

// One range of bytes ("bytes=a-b", "bytes=a-" or "bytes=-n") within a file of `size` bytes:
// its first byte and length, "unsatisfiable" when it starts past the end, and null for anything
// else (several ranges, a malformed one), which HTTP lets a server answer with the whole file.
export function byteRange(header: string | undefined, size: number): { start: number; length: number } | "unsatisfiable" | null {
  const m = /^bytes=(\d{0,15})-(\d{0,15})$/.exec((header ?? "").trim());
  if (!m || (m[1] === "" && m[2] === "")) return null;
  if (m[1] === "") {
    const last = Math.min(Number(m[2]), size);
    return last === 0 ? "unsatisfiable" : { start: size - last, length: last };
  }
  const start = Number(m[1]);
  if (m[2] !== "" && Number(m[2]) < start) return null;
  if (start >= size) return "unsatisfiable";
  const end = m[2] === "" ? size - 1 : Math.min(Number(m[2]), size - 1);
  return { start, length: end - start + 1 };
}

async function moduleFile(req: Req, id: string, payload: object): Promise<RawBody | FileStream> {
  const runtime = req.group.runtime;
  if (!runtime) return fail("service_unavailable", 503);
  const file = await runtime.invokeFile(id, req.node.name, JSON.stringify(payload));
  if (file.location === undefined) return new RawBody(file.parts.map((p) => Buffer.from(p)), file.headers);
  // The module named a file of the "blob:" gateway: streamed from disk, a range of it when asked.
  if (!file.location.startsWith("blob:")) return fail("service_unavailable", 503);
  const opened = await req.group.blobs.openStream(file.location.slice("blob:".length));
  if (!opened) return fail("not_found", 404);
  const { size } = opened;
  const range = byteRange(req.headers.range, size);
  const headers = { ...file.headers, "Accept-Ranges": "bytes" };
  if (range === "unsatisfiable") return new FileStream(opened.file, 416, 0, 0, { ...headers, "Content-Range": `bytes */${size}` });
  if (range === null) return new FileStream(opened.file, 200, 0, size, headers);
  const end = range.start + range.length - 1;
  return new FileStream(opened.file, 206, range.start, range.length, { ...headers, "Content-Range": `bytes ${range.start}-${end}/${size}` });
}
