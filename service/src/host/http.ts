import type { FileHandle } from "node:fs/promises";
import type { IncomingHttpHeaders, IncomingMessage, ServerResponse } from "node:http";
import { pipeline } from "node:stream/promises";
import { ApiError, describe, fail } from "./errors.js";
import type { Group } from "./context.js";
import { parseJson } from "./validate.js";

export interface NodeInfo {
  name: string;
  port: number;
  url: string;
}

export class Query {
  constructor(private readonly params: URLSearchParams) {}

  all(name: string): string[] {
    return this.params.getAll(name);
  }

  // Every parameter with its values, as Go's url.Values holds them.
  lists(): Record<string, string[]> {
    const out: Record<string, string[]> = {};
    for (const [k, v] of this.params) (out[k] ??= []).push(v);
    return out;
  }

  one(name: string): string | undefined {
    const values = this.params.getAll(name);
    if (values.length > 1) fail("invalid_request");
    return values[0];
  }

  bool(name: string): boolean | undefined {
    const v = this.one(name);
    if (v === undefined) return undefined;
    if (v === "true") return true;
    if (v === "false") return false;
    return fail("invalid_request");
  }

  int(name: string, min: number, max: number): number | undefined {
    const v = this.one(name);
    if (v === undefined || v === "") return undefined;
    if (!/^-?\d{1,10}$/.test(v)) fail("invalid_request");
    const n = Number(v);
    if (n < min || n > max) fail("invalid_request");
    return n;
  }
}

export interface Req {
  method: string;
  path: string;
  query: Query;
  headers: IncomingHttpHeaders;
  address: string;
  body: string;
  group: Group;
  node: NodeInfo;
}

// A body that is not JSON (files, pictures), sent as given.
// An answer of bytes, not JSON: one buffer, or parts written one after another as the socket
// takes them (a map file as it is stored).
export class RawBody {
  constructor(
    readonly body: Buffer | Buffer[],
    readonly headers: Record<string, string>,
  ) {}

  get length(): number {
    return Array.isArray(this.body) ? this.body.reduce((n, b) => n + b.length, 0) : this.body.length;
  }
}

// Bytes of an open file, streamed off the event loop: `length` bytes from `start`, with the
// answer's status (200, or 206/416 for a range). The answer closes the file.
export class FileStream {
  constructor(
    readonly file: FileHandle,
    readonly status: number,
    readonly start: number,
    readonly length: number,
    readonly headers: Record<string, string>,
  ) {}

  async send(res: ServerResponse, method: string, cors: Record<string, string>): Promise<void> {
    res.writeHead(this.status, { ...cors, "Content-Length": this.length, ...this.headers });
    if (method === "HEAD" || this.length === 0) {
      await this.file.close();
      res.end();
      return;
    }
    const bytes = this.file.createReadStream({ start: this.start, end: this.start + this.length - 1, highWaterMark: 1 << 20 });
    // A client that goes away ends the stream, and the file with it.
    await pipeline(bytes, res).catch(() => undefined);
  }
}

async function writeParts(res: ServerResponse, parts: Buffer[]): Promise<void> {
  for (const part of parts) {
    if (res.destroyed) return;
    if (!res.write(part)) await new Promise<void>((resolve) => {
      const done = () => {
        res.off("drain", done);
        res.off("close", done);
        resolve();
      };
      res.on("drain", done);
      res.on("close", done);
    });
  }
  res.end();
}

// The remote calls that carry file bytes take bigger bodies than the rest.
const bulkPaths = new Set(["/v2/rpc/map.chunk", "/v2/rpc/replay.upload", "/v2/rpc/admin.map.import"]);

export type Handler = (req: Req) => unknown | Promise<unknown>;

// The JSON object of a request body; an empty or broken body is refused.
export const jsonBody = (req: Req): unknown => (req.body === "" ? fail("invalid_request") : parseJson(req.body));

export const bearer = (req: Req): string | undefined => {
  const match = /^Bearer (\S+)$/.exec(req.headers.authorization ?? "");
  return match?.[1];
};

// Nakama's CORS set: any origin, the client's headers and methods.
const cors = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Headers": "Authorization, Content-Type, User-Agent",
  "Access-Control-Allow-Methods": "GET, HEAD, POST, PUT, DELETE",
};

export class Router {
  private readonly exact = new Map<string, Handler>();
  private readonly prefixed: { method: string; prefix: string; handler: Handler }[] = [];

  on(method: string, path: string, handler: Handler): void {
    this.exact.set(method + " " + path, handler);
  }

  // For paths that end with one encoded segment (channel ids, RPC ids).
  onPrefix(method: string, prefix: string, handler: Handler): void {
    this.prefixed.push({ method, prefix, handler });
  }

  find(method: string, path: string): Handler | undefined {
    const direct = this.exact.get(method + " " + path);
    if (direct) return direct;
    return this.prefixed.find((r) => r.method === method && path.startsWith(r.prefix) && path.length > r.prefix.length)
      ?.handler;
  }
}

function send(res: ServerResponse, status: number, body: unknown, extra: Record<string, string> = {}): void {
  const text = JSON.stringify(body ?? {});
  res.writeHead(status, {
    ...cors,
    "Content-Type": "application/json",
    "Content-Length": Buffer.byteLength(text),
    "Cache-Control": "no-store",
    ...extra,
  });
  res.end(text);
}

function readBody(req: IncomingMessage, limit: number): Promise<string | null> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    let over = false;
    req.on("data", (chunk: Buffer) => {
      if (over) return;
      size += chunk.length;
      if (size > limit) {
        over = true;
        resolve(null);
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => {
      if (!over) resolve(Buffer.concat(chunks).toString("utf8"));
    });
    req.on("error", reject);
  });
}

const DRAIN_MS = 2000;

function drained(req: IncomingMessage, ms: number): Promise<void> {
  return new Promise((resolve) => {
    if (req.readableEnded) return resolve();
    const timer = setTimeout(resolve, ms);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    req.once("end", done);
    req.once("close", done);
    req.once("error", done);
  });
}

const healthPaths = new Set(["/healthcheck", "/kest/ready"]);

export function requestListener(router: Router, group: Group, node: () => NodeInfo, log: (line: string) => void) {
  return async (req: IncomingMessage, res: ServerResponse): Promise<void> => {
    const method = req.method ?? "GET";
    let url: URL;
    try {
      url = new URL(req.url ?? "/", "http://localhost");
    } catch {
      send(res, 400, new ApiError("invalid_request").body());
      return;
    }
    if (method === "OPTIONS") {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const handler = router.find(method === "HEAD" ? "GET" : method, url.pathname);
    if (!handler) {
      send(res, 404, new ApiError("not_found", 404).body());
      return;
    }
    // Under overload only the health paths answer, so that pickers and probes see the truth.
    if (group.load.overloaded && !healthPaths.has(url.pathname)) {
      send(res, 503, new ApiError("service_unavailable", 503).body(), { "Retry-After": "1" });
      return;
    }
    try {
      const limits = group.options.limits;
      const body = await readBody(req, bulkPaths.has(url.pathname) ? Math.max(limits.bodyBytes, limits.bulkBodyBytes) : limits.bodyBytes);
      if (body === null) {
        // A client reads the answer once it has sent its body: let the rest drain (discarded) for a
        // moment, then answer and close. One that keeps sending is cut off.
        await drained(req, DRAIN_MS);
        res.on("finish", () => req.destroy());
        send(res, 413, new ApiError("invalid_request", 413).body(), { Connection: "close" });
        return;
      }
      const result = await handler({
        method,
        path: url.pathname,
        query: new Query(url.searchParams),
        headers: req.headers,
        address: req.socket.remoteAddress ?? "",
        body,
        group,
        node: node(),
      });
      if (result instanceof FileStream) {
        await result.send(res, method, cors);
        return;
      }
      if (result instanceof RawBody) {
        res.writeHead(200, { ...cors, "Content-Length": result.length, ...result.headers });
        if (method === "HEAD") res.end();
        else if (Array.isArray(result.body)) await writeParts(res, result.body);
        else res.end(result.body);
        return;
      }
      send(res, 200, result ?? {});
    } catch (err) {
      if (err instanceof ApiError) {
        send(res, err.status, err.body(), err.status === 401 ? { "WWW-Authenticate": err.key } : {});
      } else {
        log(`error: ${method} ${url.pathname}: ${describe(err)}`);
        send(res, 500, new ApiError("service_unavailable", 500).body());
      }
    }
  };
}
