import Database from "better-sqlite3";
import { mkdirSync } from "node:fs";
import { dirname } from "node:path";

export type DB = Database.Database;

// Each entry moves the schema one version up; later features append entries, never edit old ones.
const migrations: string[] = [
  `
  CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
  CREATE TABLE users (
    id TEXT PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    display_name TEXT,
    email TEXT UNIQUE,
    password TEXT,
    custom_id TEXT UNIQUE,
    metadata TEXT NOT NULL DEFAULT '{}',
    create_time INTEGER NOT NULL,
    update_time INTEGER NOT NULL
  );
  CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE
  );
  CREATE INDEX devices_user ON devices(user_id);
  CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    create_time INTEGER NOT NULL,
    expires INTEGER NOT NULL
  );
  CREATE INDEX sessions_user ON sessions(user_id);
  CREATE TABLE friends (
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    friend_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    state INTEGER NOT NULL,
    update_time INTEGER NOT NULL,
    PRIMARY KEY (user_id, friend_id)
  );
  CREATE TABLE messages (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    channel_id TEXT NOT NULL,
    code INTEGER NOT NULL DEFAULT 0,
    sender_id TEXT NOT NULL,
    username TEXT NOT NULL,
    content TEXT NOT NULL,
    create_time INTEGER NOT NULL
  );
  CREATE INDEX messages_channel ON messages(channel_id, seq);
  CREATE TABLE notifications (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    code INTEGER NOT NULL,
    subject TEXT NOT NULL,
    content TEXT NOT NULL,
    sender_id TEXT,
    create_time INTEGER NOT NULL,
    delivered INTEGER NOT NULL DEFAULT 0
  );
  CREATE INDEX notifications_pending ON notifications(user_id, delivered, seq);
  CREATE TABLE reset_requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    email TEXT NOT NULL,
    address TEXT NOT NULL,
    user_id TEXT,
    create_time INTEGER NOT NULL
  );
  `,
  // Nakama's storage objects, as the server module reads and writes them.
  `
  CREATE TABLE storage (
    collection TEXT NOT NULL,
    key TEXT NOT NULL,
    user_id TEXT NOT NULL,
    value TEXT NOT NULL,
    version TEXT NOT NULL,
    read INTEGER NOT NULL,
    write INTEGER NOT NULL,
    create_time INTEGER NOT NULL,
    update_time INTEGER NOT NULL,
    PRIMARY KEY (collection, key, user_id)
  );
  `,
  // The local blob store: map files, their pictures, replays.
  `
  CREATE TABLE blobs (
    key TEXT PRIMARY KEY,
    data BLOB NOT NULL,
    update_time INTEGER NOT NULL
  );
  `,
  // Nakama's leaderboards, as the server module writes and lists them: best first by index.
  `
  CREATE TABLE leaderboard_records (
    leaderboard_id TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    username TEXT NOT NULL,
    score INTEGER NOT NULL,
    subscore INTEGER NOT NULL,
    metadata TEXT NOT NULL,
    create_time INTEGER NOT NULL,
    update_time INTEGER NOT NULL,
    PRIMARY KEY (leaderboard_id, owner_id)
  );
  CREATE INDEX leaderboard_order ON leaderboard_records(leaderboard_id, score DESC, subscore DESC, update_time, owner_id);
  `,
  // The boards themselves, as leaderboardCreate makes them. Boards that hold records were made
  // by their first write before, and showed ranks.
  `
  CREATE TABLE leaderboards (
    id TEXT PRIMARY KEY,
    enable_ranks INTEGER NOT NULL,
    create_time INTEGER NOT NULL
  );
  INSERT INTO leaderboards (id, enable_ranks, create_time)
    SELECT DISTINCT leaderboard_id, 1, CAST(strftime('%s', 'now') AS INTEGER) * 1000 FROM leaderboard_records;
  `,
];

export function openDatabase(file: string | null): DB {
  if (file) mkdirSync(dirname(file), { recursive: true });
  const db = new Database(file ?? ":memory:");
  if (file) db.pragma("journal_mode = WAL");
  db.pragma("foreign_keys = ON");
  db.pragma("busy_timeout = 5000");
  const version = db.pragma("user_version", { simple: true }) as number;
  if (version > migrations.length) {
    db.close();
    throw new Error(`database ${file} has schema version ${version}, newer than this program knows`);
  }
  for (let v = version; v < migrations.length; v++) {
    db.transaction(() => {
      db.exec(migrations[v]);
      db.pragma(`user_version = ${v + 1}`);
    })();
  }
  return db;
}
