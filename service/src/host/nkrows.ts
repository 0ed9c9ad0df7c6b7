// The runtime's storage, leaderboard and stream calls' arguments and answers, in the shapes
// Nakama's runtime hands a module (the storage SQL is in storage.ts).
import type { Group } from "./context.js";
import {
  cursorOf,
  cursorText,
  StorageRejected,
  SYSTEM_USER,
  type DeleteOp,
  type ListCursor,
  type Storage,
  type StorageRow,
  type WriteOp,
} from "./storage.js";
import { isPlainObject } from "./validate.js";

export interface LeaderboardRow {
  leaderboard_id: string;
  owner_id: string;
  username: string;
  score: number;
  subscore: number;
  metadata: string;
  create_time: number;
  update_time: number;
}

export const leaderboardJson = (r: LeaderboardRow, rank: number) => ({
  leaderboardId: r.leaderboard_id,
  ownerId: r.owner_id,
  username: r.username,
  score: r.score,
  subscore: r.subscore,
  numScore: 1,
  maxNumScore: 1000000,
  metadata: JSON.parse(r.metadata),
  createTime: Math.floor(r.create_time / 1000),
  updateTime: Math.floor(r.update_time / 1000),
  expiryTime: 0,
  rank,
});

// A board made by leaderboardCreate; undefined for one never made.
export function boardOf(db: Group["store"]["db"], id: string): { enable_ranks: number } | undefined {
  return db.prepare("SELECT enable_ranks FROM leaderboards WHERE id = ?").get(id) as { enable_ranks: number } | undefined;
}

// One owner's record with its rank: the rows that sort before it, plus one.
export function leaderboardRow(db: Group["store"]["db"], id: string, owner: string) {
  const r = db.prepare("SELECT * FROM leaderboard_records WHERE leaderboard_id = ? AND owner_id = ?").get(id, owner) as
    | LeaderboardRow
    | undefined;
  if (!r) return null;
  const before = db
    .prepare(
      `SELECT COUNT(*) AS n FROM leaderboard_records WHERE leaderboard_id = ? AND (score > ? OR (score = ? AND (subscore > ?
       OR (subscore = ? AND (update_time < ? OR (update_time = ? AND owner_id < ?))))))`,
    )
    .get(id, r.score, r.score, r.subscore, r.subscore, r.update_time, r.update_time, r.owner_id) as { n: number };
  return leaderboardJson(r, before.n + 1);
}

export interface StreamArg {
  mode?: number;
  subject?: string;
  subcontext?: string;
  label?: string;
}

export const streamOf = (s: StreamArg) => ({
  mode: Number(s.mode ?? 0),
  subject: s.subject ?? "",
  subcontext: s.subcontext ?? "",
  label: s.label ?? "",
});

// Nakama's runtime storage calls (runtime_javascript_nakama.go): the same argument checks,
// the same shapes and the same failure texts, over the service's storage.
const uuidForm = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

const objectJson = (r: StorageRow) => ({
  collection: r.collection,
  key: r.key,
  userId: r.user_id,
  value: JSON.parse(r.value),
  version: r.version,
  permissionRead: r.read,
  permissionWrite: r.write,
  createTime: Math.floor(r.create_time / 1000),
  updateTime: Math.floor(r.update_time / 1000),
});

function objectsArg(v: unknown, what: string): Record<string, unknown>[] {
  if (!Array.isArray(v) || !v.every((o) => isPlainObject(o))) throw new TypeError(`expects an array of ${what}`);
  return v as Record<string, unknown>[];
}

function text(o: Record<string, unknown>, name: string, required: boolean): string | undefined {
  const v = o[name];
  if (v === undefined || v === null) {
    if (required) throw new TypeError(`expects ${name} to be supplied`);
    return undefined;
  }
  if (typeof v !== "string") throw new TypeError(`expects '${name}' value to be a string`);
  if (v === "") throw new TypeError(`expects '${name}' value to be non-empty`);
  return v;
}

function owner(o: Record<string, unknown>): string {
  const v = o.userId;
  if (v === undefined || v === null) return SYSTEM_USER;
  if (typeof v !== "string") throw new TypeError("expects 'userId' value to be a string");
  if (!uuidForm.test(v)) throw new TypeError("expects 'userId' value to be a valid id");
  return v.toLowerCase();
}

function permission(o: Record<string, unknown>, name: string): number {
  const v = o[name];
  if (v === undefined) return 1;
  if (!Number.isSafeInteger(v) || (v as number) < 0) throw new TypeError(`expects '${name}' value to be a number`);
  return v as number;
}

// A failure of the storage itself, as the runtime reports it.
function storageFailure(prefix: string, err: unknown): never {
  if (err instanceof StorageRejected) throw new Error(`${prefix}: ${err.message}`);
  throw err;
}

export function storageCalls(storage: Storage) {
  return {
    storageRead: (keys: unknown) => {
      const ids = objectsArg(keys, "keys").map((k) => ({
        collection: text(k, "collection", true)!,
        key: text(k, "key", true)!,
        userId: owner(k),
      }));
      return storage.read(ids).map(objectJson);
    },
    storageWrite: (objects: unknown) => {
      const ops: WriteOp[] = objectsArg(objects, "storage write objects").map((o) => {
        if (!isPlainObject(o.value)) throw new TypeError("expects 'value' value to be an object");
        return {
          collection: text(o, "collection", true)!,
          key: text(o, "key", true)!,
          userId: owner(o),
          value: JSON.stringify(o.value),
          version: text(o, "version", false),
          read: permission(o, "permissionRead"),
          write: permission(o, "permissionWrite"),
        };
      });
      try {
        return storage.write(ops, true).map((a) => ({ collection: a.collection, key: a.key, userId: a.userId, version: a.version }));
      } catch (err) {
        return storageFailure("failed to write storage objects", err);
      }
    },
    storageDelete: (keys: unknown) => {
      const ops: DeleteOp[] = objectsArg(keys, "keys").map((k) => ({
        collection: text(k, "collection", true)!,
        key: text(k, "key", true)!,
        userId: owner(k),
        version: text(k, "version", false),
      }));
      try {
        storage.remove(ops, true);
      } catch (err) {
        storageFailure("failed to remove storage", err);
      }
    },
    storageList: (userId?: string | null, collection?: string | null, limit?: number | null, cursor?: string | null) => {
      if (userId !== undefined && userId !== null && (typeof userId !== "string" || !uuidForm.test(userId))) {
        throw new TypeError("expects empty or valid user id");
      }
      const size = limit === undefined || limit === null ? 100 : Math.trunc(Number(limit));
      if (!(size >= 0)) throw new TypeError("limit must not be negative");
      let after: ListCursor | undefined;
      if (cursor) {
        after = cursorOf(String(cursor)) ?? undefined;
        if (!after) throw new Error("failed to list storage objects: Malformed cursor was used.");
      }
      const page = storage.list(undefined, userId ? userId.toLowerCase() : undefined, String(collection ?? ""), Math.min(size, 10000), after);
      return { objects: page.rows.map(objectJson), cursor: page.next ? cursorText(page.next) : null };
    },
  };
}
