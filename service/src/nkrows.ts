// The rows behind the runtime's storage, leaderboard and stream calls, in the shapes Nakama's
// runtime hands a module.
import { randomBytes } from "node:crypto";
import type { Group } from "./context.js";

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

export interface StorageRow {
  collection: string;
  key: string;
  user_id: string;
  value: string;
  version: string;
  read: number;
  write: number;
  create_time: number;
  update_time: number;
}

export interface StorageWrite {
  collection: string;
  key: string;
  userId: string;
  value: Record<string, unknown>;
  version?: string;
  permissionRead?: number;
  permissionWrite?: number;
}

export const storageJson = (r: StorageRow) => ({
  collection: r.collection,
  key: r.key,
  userId: r.user_id,
  value: JSON.parse(r.value),
  version: r.version,
  permissionRead: r.read,
  permissionWrite: r.write,
  createTime: r.create_time,
  updateTime: r.update_time,
});

// All objects or none; a version "*" writes only a new object, any other only over that version.
export function storageWrite(db: Group["store"]["db"], objects: StorageWrite[]) {
  const get = db.prepare("SELECT version FROM storage WHERE collection = ? AND key = ? AND user_id = ?");
  const put = db.prepare(
    `INSERT INTO storage (collection, key, user_id, value, version, read, write, create_time, update_time)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
     ON CONFLICT (collection, key, user_id) DO UPDATE SET value = excluded.value, version = excluded.version,
       read = excluded.read, write = excluded.write, update_time = excluded.update_time`,
  );
  return db.transaction(() =>
    objects.map((o) => {
      const userId = o.userId ?? "";
      const held = get.get(o.collection, o.key, userId) as { version: string } | undefined;
      if (o.version === "*" ? held : o.version && held?.version !== o.version) throw new Error("Storage write rejected - version check failed.");
      const version = randomBytes(8).toString("hex");
      const now = Date.now();
      put.run(o.collection, o.key, userId, JSON.stringify(o.value ?? {}), version, o.permissionRead ?? 1, o.permissionWrite ?? 1, now, now);
      return { collection: o.collection, key: o.key, userId, version };
    }),
  )();
}
