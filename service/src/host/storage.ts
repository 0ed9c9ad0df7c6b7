// Nakama's storage objects over SQLite: the one place that holds their SQL. The rules are
// Nakama's (core_storage.go): a client reads objects with read permission 2, or 1 when they
// are its own; it writes and deletes only its own objects, and an existing one only when its
// write permission is 1. The runtime is not bound by permissions. A version is the MD5 of the
// value text; a write naming a version succeeds only over that version, "*" only where no
// object is, and a batch is written whole or not at all.
import { createHash } from "node:crypto";
import type { DB } from "./db.js";

export const SYSTEM_USER = "00000000-0000-0000-0000-000000000000";

// Nakama's own texts (nakama-common runtime.go, core_storage.go).
export const REJECTED_VERSION = "Storage write rejected - version check failed.";
export const REJECTED_PERMISSION = "Storage write rejected - permission denied.";
export const REJECTED_DELETE = "Storage delete rejected - not found, version check failed, or permission denied.";

export class StorageRejected extends Error {}

export interface StorageRow {
  collection: string;
  key: string;
  user_id: string;
  value: string;
  version: string;
  read: number;
  write: number;
  create_time: number; // ms
  update_time: number;
}

export interface ObjectId {
  collection: string;
  key: string;
  userId: string;
}

export interface WriteOp extends ObjectId {
  value: string; // JSON object text
  version?: string; // "" or absent: no check
  read: number;
  write: number;
}

export interface DeleteOp extends ObjectId {
  version?: string;
}

export interface Ack extends ObjectId {
  version: string;
  createTime: number;
  updateTime: number;
}

// Where a listing stopped: the sort position of the last object handed out.
export interface ListCursor {
  read: number;
  key: string;
  userId: string;
}

export const versionOf = (value: string): string => createHash("md5").update(value).digest("hex");

export class Storage {
  constructor(private readonly db: DB) {}

  // The objects that exist among `ids`; a client (`caller`) sees only what it may read.
  read(ids: ObjectId[], caller?: string): StorageRow[] {
    const get = this.db.prepare("SELECT * FROM storage WHERE collection = ? AND key = ? AND user_id = ?");
    const out: StorageRow[] = [];
    for (const id of ids) {
      const row = get.get(id.collection, id.key, id.userId) as StorageRow | undefined;
      if (!row) continue;
      if (caller !== undefined && !(row.read === 2 || (row.read === 1 && row.user_id === caller))) continue;
      out.push(row);
    }
    return out;
  }

  // All or nothing; `authoritative` is the runtime's write, which ignores write permissions.
  write(ops: WriteOp[], authoritative: boolean): Ack[] {
    const get = this.db.prepare("SELECT * FROM storage WHERE collection = ? AND key = ? AND user_id = ?");
    const insert = this.db.prepare(
      `INSERT INTO storage (collection, key, user_id, value, version, read, write, create_time, update_time)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
    );
    const update = this.db.prepare(
      `UPDATE storage SET value = ?, version = ?, read = ?, write = ?, update_time = ?
       WHERE collection = ? AND key = ? AND user_id = ?`,
    );
    return this.db.transaction(() =>
      ops.map((op): Ack => {
        const held = get.get(op.collection, op.key, op.userId) as StorageRow | undefined;
        const version = versionOf(op.value);
        const now = Date.now();
        const ack = (row: { version: string; create_time: number; update_time: number }): Ack => ({
          collection: op.collection,
          key: op.key,
          userId: op.userId,
          version: row.version,
          createTime: row.create_time,
          updateTime: row.update_time,
        });
        if (op.version === "*") {
          if (held) throw new StorageRejected(REJECTED_VERSION);
        } else if (op.version) {
          if (!held) throw new StorageRejected(REJECTED_VERSION);
          if (!authoritative && held.write !== 1) throw new StorageRejected(REJECTED_PERMISSION);
          if (held.version !== op.version) throw new StorageRejected(REJECTED_VERSION);
        } else if (held && !authoritative && held.write !== 1) {
          throw new StorageRejected(REJECTED_PERMISSION);
        }
        if (!held) {
          insert.run(op.collection, op.key, op.userId, op.value, version, op.read, op.write, now, now);
          return ack({ version, create_time: now, update_time: now });
        }
        // The same value and permissions again change nothing, as in Nakama.
        if (held.version === version && held.read === op.read && held.write === op.write) return ack(held);
        update.run(op.value, version, op.read, op.write, now, op.collection, op.key, op.userId);
        return ack({ version, create_time: held.create_time, update_time: now });
      }),
    )();
  }

  // All or nothing. A client's delete of a missing, foreign-version or protected object is
  // refused; the runtime's is refused only when its version does not match.
  remove(ops: DeleteOp[], authoritative: boolean): void {
    const del = this.db.prepare(
      `DELETE FROM storage WHERE collection = ? AND key = ? AND user_id = ? AND (? OR write > 0) AND (? = '' OR version = ?)`,
    );
    this.db.transaction(() => {
      for (const op of ops) {
        const version = op.version ?? "";
        const gone = del.run(op.collection, op.key, op.userId, authoritative ? 1 : 0, version, version).changes;
        if (gone === 0 && (!authoritative || version !== "")) throw new StorageRejected(REJECTED_DELETE);
      }
    })();
  }

  // One page of a collection in Nakama's orders: the runtime sees every object, a client
  // its own readable ones, another user's public ones, or everyone's public ones.
  list(
    caller: string | undefined,
    owner: string | undefined,
    collection: string,
    limit: number,
    after?: ListCursor,
  ): { rows: StorageRow[]; next?: ListCursor } {
    if (limit <= 0) return { rows: [] };
    let where: string;
    let order: string;
    let from: string;
    const params: unknown[] = [collection];
    if (owner === undefined) {
      where = caller === undefined ? "" : " AND read >= 2";
      order = "read, key, user_id";
      from = "(read, key, user_id) > (?, ?, ?)";
      if (after) params.push(caller === undefined ? after.read : 2, after.key, after.userId);
    } else if (caller === undefined || caller === owner) {
      where = caller === undefined ? " AND user_id = ?" : " AND user_id = ? AND read >= 1";
      params.push(owner);
      order = "read, key";
      from = "(read, key) > (?, ?)";
      if (after) params.push(after.read, after.key);
    } else {
      where = " AND user_id = ? AND read = 2";
      params.push(owner);
      order = "key";
      from = "key > ?";
      if (after) params.push(after.key);
    }
    const rows = this.db
      .prepare(`SELECT * FROM storage WHERE collection = ?${where}${after ? " AND " + from : ""} ORDER BY ${order} LIMIT ?`)
      .all(...params, limit + 1) as StorageRow[];
    const page = rows.slice(0, limit);
    const last = page[page.length - 1];
    return rows.length > limit ? { rows: page, next: { read: last.read, key: last.key, userId: last.user_id } } : { rows: page };
  }

  // How many objects of a collection were made since a time.
  countSince(collection: string, since: number): number {
    const row = this.db.prepare("SELECT COUNT(*) AS n FROM storage WHERE collection = ? AND create_time >= ?").get(collection, since) as {
      n: number;
    };
    return row.n;
  }

  // Removes an object and answers it: whoever takes it owns it (one-use tickets).
  take(id: ObjectId): StorageRow | undefined {
    return this.db
      .prepare("DELETE FROM storage WHERE collection = ? AND key = ? AND user_id = ? RETURNING *")
      .get(id.collection, id.key, id.userId) as StorageRow | undefined;
  }
}

// Cursors as the client and the module carry them: opaque text.
export const cursorText = (c: ListCursor): string => Buffer.from(JSON.stringify([c.read, c.key, c.userId])).toString("base64url");

export function cursorOf(text: string): ListCursor | null {
  if (text.length > 600 || !/^[A-Za-z0-9_-]*$/.test(text)) return null;
  try {
    const v = JSON.parse(Buffer.from(text, "base64url").toString("utf8")) as unknown;
    if (!Array.isArray(v) || v.length !== 3) return null;
    const [read, key, userId] = v as unknown[];
    if (!Number.isInteger(read) || typeof key !== "string" || typeof userId !== "string") return null;
    return { read: read as number, key, userId };
  } catch {
    return null;
  }
}
