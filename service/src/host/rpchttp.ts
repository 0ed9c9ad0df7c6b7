// Remote procedures over HTTP, as Nakama's RpcFuncHttp answers them: with a player's bearer
// token (what nakama-js sends), or with the runtime http key and no user (operators, and the
// reverse proxy that maps the product's paths onto RPCs).
import { createHash, timingSafeEqual } from "node:crypto";
import { ApiError, describe, fail } from "./errors.js";
import { bearer, RawBody, type Req, type Router } from "./http.js";
import { statusByGrpc } from "./moduleload.js";
import { isPlainObject, parseJson } from "./validate.js";

// Nakama's own answers, word for word.
const keyInvalid = () => new ApiError("HTTP key invalid", 401, 16);
const notFound = () => new ApiError("RPC function not found", 404, 5);
const internal = () => new ApiError("Internal Server Error", 500, 13);
const notAString = () => new ApiError("json: cannot unmarshal object into Go value of type string", 400, 3);

// Compared as digests, so neither the key's length nor its bytes show in the timing.
function sameKey(given: string, expected: string): boolean {
  const digest = (text: string) => createHash("sha256").update(text).digest();
  return timingSafeEqual(digest(given), digest(expected));
}

// The user part of "Basic base64(user:password)", as Go's parseBasicAuth reads it.
function basicUser(authorization: string): string | undefined {
  if (!authorization.startsWith("Basic ")) return undefined;
  const text = Buffer.from(authorization.slice(6), "base64").toString("utf8");
  const colon = text.indexOf(":");
  return colon < 0 ? undefined : text.slice(0, colon);
}

// Header names in Go's canonical form ("content-type" → "Content-Type"), each with its values.
function headerLists(req: Req): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [name, value] of Object.entries(req.headers)) {
    if (value === undefined) continue;
    const canonical = name.replace(/(^|-)([a-z])/g, (_m, dash: string, c: string) => dash + c.toUpperCase());
    if (canonical === "Grpc-Timeout") continue;
    out[canonical] = Array.isArray(value) ? value : [value];
  }
  return out;
}

// An address as Go's net.SplitHostPort leaves it: no port, no brackets, IPv4 without its IPv6 prefix.
export function plainIp(address: string): string {
  const bracketed = /^\[([^\]]+)\](?::\d+)?$/.exec(address);
  if (bracketed) return bracketed[1];
  const v4 = /^(?:::ffff:)?(\d{1,3}(?:\.\d{1,3}){3})(?::\d+)?$/.exec(address);
  return v4 ? v4[1] : address;
}

// The first address of X-Forwarded-For, else the peer's, as Nakama reads it: the proxy in front
// sets the header.
function clientIp(req: Req): string {
  const forwarded = req.headers["x-forwarded-for"];
  const first = (Array.isArray(forwarded) ? forwarded[0] : forwarded)?.split(",")[0].trim();
  return plainIp(first || req.address);
}

function rpcId(req: Req): string {
  try {
    return decodeURIComponent(req.path.slice("/v2/rpc/".length)).toLowerCase();
  } catch {
    return fail("invalid_request");
  }
}

// A throw of the module as Nakama reports it: an object with a text `message` or a whole `code`
// is the module's own refusal; anything else is its fault.
function refusal(err: unknown, id: string, log: (line: string) => void): ApiError {
  if (err instanceof ApiError) return err;
  const e = err as { message?: unknown; code?: unknown; stack?: unknown } | null;
  const own = typeof e === "object" && e !== null && !(err instanceof Error) && typeof e.stack !== "string";
  const message = own && typeof e.message === "string" ? e.message : undefined;
  const code = own && Number.isSafeInteger(e.code) ? (e.code as number) : undefined;
  if (message === undefined && code === undefined) {
    log(`error: module: rpc ${id}: ${describe(err)}`);
    return internal();
  }
  const grpc = code ?? 13;
  return new ApiError(message ?? "Internal Server Error", statusByGrpc[grpc] ?? 500, grpc);
}

// An RPC called with the http key: no user; the query parameters (but the key), the headers
// and the client's address reach the module in its context. `unwrap` hands the body over as it
// is and answers the RPC's text as it is, typed as the request was; otherwise the body is a
// JSON string literal and the answer {"payload": text}.
async function withHttpKey(req: Req): Promise<unknown> {
  const g = req.group;
  const runtime = g.runtime;
  const id = rpcId(req);
  if (!runtime || !runtime.hasRpc(id)) throw notFound();
  const params = req.query.lists();
  delete params.http_key;
  const unwrap = "unwrap" in params;
  let payload = "";
  if (req.method === "POST") {
    if (req.body !== "" && !unwrap) {
      let outer: unknown;
      try {
        outer = JSON.parse(req.body);
      } catch {
        throw notAString();
      }
      if (typeof outer !== "string") throw notAString();
      payload = outer;
    } else {
      payload = req.body;
    }
  }
  const extra = { headers: headerLists(req), queryParams: params, clientIp: clientIp(req) };
  let out: unknown;
  try {
    out = await runtime.rpcRaw(id, req.node.name, extra, payload);
  } catch (err) {
    throw refusal(err, id, g.options.log);
  }
  if (out !== undefined && out !== null && typeof out !== "string") {
    g.options.log(`error: module: rpc ${id}: answered something other than text`);
    throw internal();
  }
  const text = (out as string | null | undefined) ?? "";
  if (!unwrap) return { payload: text };
  const type = req.headers["content-type"];
  return new RawBody(Buffer.from(text, "utf8"), { "Content-Type": type || "text/plain", "Cache-Control": "no-store" });
}

// A player's call: the body is a JSON string literal holding the JSON payload.
async function withSession(req: Req): Promise<unknown> {
  const g = req.group;
  const { user, claims } = g.authenticate(bearer(req));
  const id = rpcId(req);
  const handler = g.rpcs.get(id);
  if (!handler) return fail("not_found", 404);
  g.allow("rpc", user.id);
  const outer = req.body === "" ? "" : parseJson(req.body);
  if (typeof outer !== "string") fail("invalid_request");
  // The module reads the payloads of its byte-heavy calls itself, with the same refusal.
  if (g.runtime?.readsOwnPayload(id)) {
    const result = await handler({ group: g, node: req.node.name, user, tid: claims.tid, payload: undefined, payloadText: outer as string });
    return { payload: JSON.stringify(result ?? {}) };
  }
  const payload = outer === "" ? {} : parseJson(outer as string);
  if (!isPlainObject(payload)) fail("invalid_request");
  const result = await handler({ group: g, node: req.node.name, user, tid: claims.tid, payload });
  return { payload: JSON.stringify(result ?? {}) };
}

export function registerRpcHttp(router: Router): void {
  const handle = (req: Req): Promise<unknown> => {
    // As Nakama: a key in the query first, then a key as Basic credentials, then a session.
    const key = req.query.all("http_key")[0];
    const authorization = req.headers.authorization ?? "";
    const user = key ? undefined : basicUser(authorization);
    if (key || user !== undefined) {
      // An empty setting turns operator calls off.
      const expected = req.group.options.httpKey;
      if (!expected || !sameKey(key || user!, expected)) throw keyInvalid();
      return withHttpKey(req);
    }
    return withSession(req);
  };
  router.onPrefix("POST", "/v2/rpc/", handle);
  router.onPrefix("GET", "/v2/rpc/", handle);
}
