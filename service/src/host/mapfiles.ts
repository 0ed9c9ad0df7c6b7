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
  const file = await runtime.invokeFile(id, req.node.name, JSON.stringify(payload));
  return new RawBody(file.parts.map((p) => Buffer.from(p)), file.headers);
}
