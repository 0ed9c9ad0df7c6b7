// The rows behind the runtime's `nk` calls, over SQLite: storage objects (also the client's
// storage API's), leaderboards and the "blob:" gateway's bytes. Every statement they run is
// here, with bound parameters only; accounts, friends and chat are store.ts's, and the calls'
// argument checks and answer shapes nk.ts's.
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

// Nakama's storage objects, by its rules (core_storage.go): a client reads objects with read
// permission 2, or 1 when they are its own; it writes and deletes only its own objects, and an
// existing one only when its write permission is 1. The runtime is not bound by permissions. A
// version is the MD5 of the value text; a write naming a version succeeds only over that
// version, "*" only where no object is, and a batch is written whole or not at all.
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

export interface LeaderboardRow {
  leaderboard_id: string;
  owner_id: string;
  username: string;
  score: number;
  subscore: number;
  metadata: string; // JSON text
  create_time: number; // ms
  update_time: number;
}

// Nakama's leaderboards as the module uses them: descending, "set" scores, best first (score,
// then subscore, then the earlier write, then the owner's id).
export class Leaderboards {
  constructor(private readonly db: DB) {}

  // A board made by create(); undefined for one never made.
  board(id: string): { enable_ranks: number } | undefined {
    return this.db.prepare("SELECT enable_ranks FROM leaderboards WHERE id = ?").get(id) as { enable_ranks: number } | undefined;
  }

  // Making a board again changes nothing, its ranks setting included.
  create(id: string, enableRanks: boolean): void {
    this.db.prepare("INSERT OR IGNORE INTO leaderboards (id, enable_ranks, create_time) VALUES (?, ?, ?)").run(id, enableRanks ? 1 : 0, Date.now());
  }

  // Sets an owner's record, keeping when it was first written.
  write(id: string, owner: string, username: string, score: number, subscore: number, metadata: string): void {
    const now = Date.now();
    this.db
      .prepare(
        `INSERT INTO leaderboard_records (leaderboard_id, owner_id, username, score, subscore, metadata, create_time, update_time)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(leaderboard_id, owner_id) DO UPDATE SET username = excluded.username,
         score = excluded.score, subscore = excluded.subscore, metadata = excluded.metadata, update_time = excluded.update_time`,
      )
      .run(id, owner, username, score, subscore, metadata, now, now);
  }

  // One owner's record with its rank: the rows that sort before it, plus one.
  record(id: string, owner: string): { row: LeaderboardRow; rank: number } | undefined {
    const row = this.db.prepare("SELECT * FROM leaderboard_records WHERE leaderboard_id = ? AND owner_id = ?").get(id, owner) as
      | LeaderboardRow
      | undefined;
    if (!row) return undefined;
    const before = this.db
      .prepare(
        `SELECT COUNT(*) AS n FROM leaderboard_records WHERE leaderboard_id = ? AND (score > ? OR (score = ? AND (subscore > ?
         OR (subscore = ? AND (update_time < ? OR (update_time = ? AND owner_id < ?))))))`,
      )
      .get(id, row.score, row.score, row.subscore, row.subscore, row.update_time, row.update_time, row.owner_id) as { n: number };
    return { row, rank: before.n + 1 };
  }

  // Up to `limit` records in board order from `offset` (0-based).
  page(id: string, limit: number, offset: number): LeaderboardRow[] {
    return this.db
      .prepare("SELECT * FROM leaderboard_records WHERE leaderboard_id = ? ORDER BY score DESC, subscore DESC, update_time, owner_id LIMIT ? OFFSET ?")
      .all(id, limit, offset) as LeaderboardRow[];
  }
}

// The "blob:" gateway: whole objects in SQLite, for a module started with KEST_BLOB_URL=blob:.
// It stands where a deployment would put its object-store gateway (see README).
export class BlobStore {
  constructor(private readonly db: DB) {}

  keys(): string[] {
    return this.db.prepare("SELECT key FROM blobs ORDER BY key").pluck().all() as string[];
  }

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
