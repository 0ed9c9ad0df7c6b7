import { fail } from "./errors.js";
import { RawBody, type Req, type Router } from "./http.js";

// The two map paths that answer bytes, not JSON: a download by one-use ticket, and the
// thumbnail made from the map's own preview. Both are the module's http-key calls, which a
// Nakama deployment's nginx makes for the same paths (deploy/nakama/kest-files.js).
export function registerMapFiles(router: Router): void {
  router.on("GET", "/kest/maps/file", (req) => moduleFile(req, "kest.map_file", { ticket: req.query.one("ticket") ?? "" }));
  router.on("GET", "/kest/maps/thumb", (req) => moduleFile(req, "kest.map_thumb", { sha256: req.query.one("sha256") ?? "" }));
}

async function moduleFile(req: Req, id: string, payload: object): Promise<RawBody> {
  const runtime = req.group.runtime;
  if (!runtime) return fail("service_unavailable", 503);
  return fileBody(await runtime.invokeRaw(id, req.node.name, JSON.stringify(payload)));
}

// The module's file answer: a JSON line with the byte count and the response headers, then the
// base64url text of each part on a line of its own.
export function fileBody(text: string): RawBody {
  const nl = text.indexOf("\n");
  const head = JSON.parse(nl < 0 ? text : text.slice(0, nl)) as { size: number; headers: Record<string, string> };
  const body = Buffer.concat(nl < 0 ? [] : text.slice(nl + 1).split("\n").map((t) => Buffer.from(t, "base64url")));
  if (body.length !== head.size) throw new Error(`a file answer of ${body.length} bytes where ${head.size} were announced`);
  return new RawBody(body, head.headers);
}
