import { randomUUID } from "node:crypto";
import type { DB } from "./db.js";
import { BlobStore, Storage, SYSTEM_USER, type WriteOp } from "./nkrows.js";

// The module's layout of a blob in storage (src/module/blobs.ts).
const PART_BYTES = 786432;
const ONE_PART_BYTES = 1048576;

// Blobs that earlier versions kept in the SQLite table move into the module's storage objects,
// one a transaction, so that none is lost or kept twice. Answers how many moved.
export function moveBlobsToStorage(db: DB): number {
  const blobs = new BlobStore(db);
  const keys = blobs.keys();
  const storage = new Storage(db);
  const object = (collection: string, key: string, value: object): WriteOp => ({
    collection,
    key,
    userId: SYSTEM_USER,
    value: JSON.stringify(value),
    read: 0,
    write: 0,
  });
  for (const key of keys) {
    db.transaction(() => {
      const data = blobs.get(key)!;
      const step = data.length <= ONE_PART_BYTES ? data.length : PART_BYTES;
      const parts: { k: string; n: number }[] = [];
      const writes: WriteOp[] = [];
      let at = 0;
      do {
        const piece = data.subarray(at, at + step);
        const k = randomUUID();
        parts.push({ k, n: piece.length });
        writes.push(object("blob_parts", k, { d: piece.toString("base64url") }));
        at += step;
      } while (at < data.length);
      writes.push(object("blobs", key, { size: data.length, parts }));
      storage.write(writes, true);
      blobs.delete(key);
    })();
  }
  return keys.length;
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
