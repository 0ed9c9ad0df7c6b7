import type { DB } from "./db.js";
import { BlobFiles, type BlobBytes } from "./blobfiles.js";
import { BlobStore, Storage, SYSTEM_USER, type StorageRow } from "./nkrows.js";

// Blobs that earlier versions kept in SQLite (the "blob:" table, or the module's storage objects:
// a head in "blobs" naming its parts in "blob_parts", base64url text) move into files, one at a
// time: the file is written before the rows go, so a stop in between only moves it again. A
// head whose parts are not all there stays where it is. Answers how many moved.
export function moveBlobsToFiles(db: DB, files: BlobFiles, log: (line: string) => void): number {
  const table = new BlobStore(db);
  let moved = 0;
  for (const key of table.keys()) {
    files.put(key, table.get(key)!);
    table.delete(key);
    moved++;
  }
  const storage = new Storage(db);
  const heads = db.prepare("SELECT * FROM storage WHERE collection = 'blobs' AND user_id = ? ORDER BY key").all(SYSTEM_USER) as StorageRow[];
  const partOf = (k: string) => storage.read([{ collection: "blob_parts", key: k, userId: SYSTEM_USER }])[0];
  for (const head of heads) {
    const value = JSON.parse(head.value) as { size?: unknown; parts?: { k?: unknown }[] };
    const keys = Array.isArray(value.parts) ? value.parts.map((p) => String(p?.k)) : [];
    const bytes: Buffer[] = [];
    for (const k of keys) {
      const row = partOf(k);
      const d = row && (JSON.parse(row.value) as { d?: unknown }).d;
      if (typeof d === "string") bytes.push(Buffer.from(d, "base64url"));
    }
    const data = Buffer.concat(bytes);
    if (bytes.length !== keys.length || data.length !== value.size) {
      log(`warn: blob ${head.key}: its stored parts are incomplete; left in storage`);
      continue;
    }
    files.put(head.key, data);
    storage.remove([{ collection: "blobs", key: head.key, userId: SYSTEM_USER }, ...keys.map((k) => ({ collection: "blob_parts", key: k, userId: SYSTEM_USER }))], true);
    moved++;
  }
  return moved;
}

const KEY_FORM = /^[A-Za-z0-9._/-]{1,180}$/;

// nk.httpRequest for the "blob:" address: the calls the module's seam makes, nothing else.
export function blobRequest(
  store: BlobBytes,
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
      if (size === undefined) return { code: 404, headers: {}, body: "" };
      // A file the HTTP side streams itself, as nginx reads this header (src/host/mapfiles.ts).
      const served: Record<string, string> = store instanceof BlobFiles ? { "X-Accel-Redirect": `blob:${key}` } : {};
      return { code: 200, headers: { "Content-Length": String(size), ...served }, body: "" };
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
