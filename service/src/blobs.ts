import type { DB } from "./db.js";

// The local side of the module's blob seam: whole objects in SQLite. A cluster puts an object
// store behind the same four operations (see README).
export class BlobStore {
  constructor(private readonly db: DB) {}

  put(key: string, data: Buffer): void {
    this.db
      .prepare("INSERT INTO blobs (key, data, update_time) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET data = excluded.data, update_time = excluded.update_time")
      .run(key, data, Date.now());
  }

  size(key: string): number | undefined {
    const row = this.db.prepare("SELECT length(data) AS n FROM blobs WHERE key = ?").get(key) as { n: number } | undefined;
    return row?.n;
  }

  // A slice, read by SQLite itself so that a range never loads the whole object.
  get(key: string, offset = 0, length?: number): Buffer | undefined {
    const row = this.db
      .prepare("SELECT substr(data, ?, ?) AS d FROM blobs WHERE key = ?")
      .get(offset + 1, length ?? 2 ** 31 - 1, key) as { d: Buffer | null } | undefined;
    if (!row) return undefined;
    return row.d ?? Buffer.alloc(0);
  }

  compose(key: string, parts: string[]): boolean {
    const chunks: Buffer[] = [];
    for (const p of parts) {
      const b = this.get(p);
      if (!b) return false;
      chunks.push(b);
    }
    this.put(key, Buffer.concat(chunks));
    return true;
  }

  delete(key: string): void {
    this.db.prepare("DELETE FROM blobs WHERE key = ?").run(key);
  }
}

const KEY_FORM = /^[A-Za-z0-9._/-]{1,200}$/;

// nk.httpRequest for the "blob:" address: the calls the module's seam makes, nothing else.
export function blobRequest(
  store: BlobStore,
  url: string,
  method: string,
  headers: Record<string, string> = {},
  body = "",
): { code: number; headers: Record<string, string>; body: string } {
  if (!url.startsWith("blob:")) throw new Error("http requests are not available in this service");
  const key = url.slice("blob:".length);
  if (!KEY_FORM.test(key) || key.includes("..")) return { code: 400, headers: {}, body: "" };
  switch (String(method).toLowerCase()) {
    case "put":
      store.put(key, Buffer.from(String(body), "base64url"));
      return { code: 200, headers: {}, body: "" };
    case "get": {
      const range = /^bytes=(\d+)-(\d+)$/.exec(headers.Range ?? headers.range ?? "");
      const size = store.size(key);
      if (size === undefined) return { code: 404, headers: {}, body: "" };
      if (!range) return { code: 200, headers: { "Content-Length": String(size) }, body: store.get(key)!.toString("base64url") };
      const from = Number(range[1]);
      const to = Math.min(Number(range[2]), size - 1);
      if (from >= size || to < from) return { code: 416, headers: {}, body: "" };
      return { code: 206, headers: {}, body: store.get(key, from, to - from + 1)!.toString("base64url") };
    }
    case "head": {
      const size = store.size(key);
      return size === undefined ? { code: 404, headers: {}, body: "" } : { code: 200, headers: { "Content-Length": String(size) }, body: "" };
    }
    case "post": {
      let parts: unknown;
      try {
        parts = JSON.parse(String(body));
      } catch {
        return { code: 400, headers: {}, body: "" };
      }
      if (!Array.isArray(parts) || !parts.every((p) => typeof p === "string" && KEY_FORM.test(p))) return { code: 400, headers: {}, body: "" };
      return store.compose(key, parts as string[]) ? { code: 200, headers: {}, body: "" } : { code: 404, headers: {}, body: "" };
    }
    case "delete":
      store.delete(key);
      return { code: 204, headers: {}, body: "" };
    default:
      return { code: 405, headers: {}, body: "" };
  }
}
