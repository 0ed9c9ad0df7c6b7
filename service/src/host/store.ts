import { randomUUID } from "node:crypto";
import { ApiError } from "./errors.js";
import type { DB } from "./db.js";

export interface UserRow {
  id: string;
  username: string;
  display_name: string | null;
  email: string | null;
  password: string | null;
  custom_id: string | null;
  metadata: string;
  create_time: number;
  update_time: number;
}

export interface MessageRow {
  seq: number;
  id: string;
  channel_id: string;
  code: number;
  sender_id: string;
  username: string;
  content: string;
  create_time: number;
}

export interface NotificationRow {
  id: string;
  user_id: string;
  code: number;
  subject: string;
  content: string;
  sender_id: string | null;
  create_time: number;
}

export const FRIEND = 0;
export const SENT = 1;
export const RECEIVED = 2;
export const BLOCKED = 3;

// Maps unique-index conflicts to the product's keys.
function conflict(err: unknown): never {
  const message = err instanceof Error ? err.message : "";
  if (message.includes("UNIQUE constraint failed: users.username")) throw new ApiError("name_unavailable", 409);
  if (message.includes("UNIQUE constraint failed: users.email")) throw new ApiError("email_taken", 409);
  if (message.includes("UNIQUE constraint failed: devices.id")) throw new ApiError("request_conflict", 409);
  throw err;
}

const encodeCursor = (value: object): string => Buffer.from(JSON.stringify(value)).toString("base64url");

function decodeCursor<T>(cursor: string, check: (v: unknown) => v is T): T {
  try {
    const value: unknown = JSON.parse(Buffer.from(cursor, "base64url").toString("utf8"));
    if (check(value)) return value;
  } catch {
    // falls through
  }
  throw new ApiError("invalid_cursor");
}

const isOffset = (v: unknown): v is { o: number } =>
  typeof v === "object" && v !== null && Number.isSafeInteger((v as { o: unknown }).o) && (v as { o: number }).o >= 0;
const isSeq = (v: unknown): v is { s: number; f: boolean } =>
  typeof v === "object" &&
  v !== null &&
  Number.isSafeInteger((v as { s: unknown }).s) &&
  typeof (v as { f: unknown }).f === "boolean";

export class Store {
  constructor(readonly db: DB) {}

  setting(key: string): string | undefined {
    const row = this.db.prepare("SELECT value FROM settings WHERE key = ?").get(key) as { value: string } | undefined;
    return row?.value;
  }

  setSetting(key: string, value: string): void {
    this.db
      .prepare("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .run(key, value);
  }

  // ---- accounts

  createUser(fields: { username: string; email?: string; password?: string; deviceId?: string }): UserRow {
    const now = Date.now();
    const id = randomUUID();
    try {
      this.db.transaction(() => {
        this.db
          .prepare(
            "INSERT INTO users (id, username, email, password, create_time, update_time) VALUES (?, ?, ?, ?, ?, ?)",
          )
          .run(id, fields.username, fields.email ?? null, fields.password ?? null, now, now);
        if (fields.deviceId) this.db.prepare("INSERT INTO devices (id, user_id) VALUES (?, ?)").run(fields.deviceId, id);
      })();
    } catch (err) {
      conflict(err);
    }
    return this.userById(id)!;
  }

  userById(id: string): UserRow | undefined {
    return this.db.prepare("SELECT * FROM users WHERE id = ?").get(id) as UserRow | undefined;
  }

  userByUsername(username: string): UserRow | undefined {
    return this.db.prepare("SELECT * FROM users WHERE username = ?").get(username) as UserRow | undefined;
  }

  userByEmail(email: string): UserRow | undefined {
    return this.db.prepare("SELECT * FROM users WHERE email = ?").get(email.toLowerCase()) as UserRow | undefined;
  }

  userByDevice(deviceId: string): UserRow | undefined {
    return this.db
      .prepare("SELECT users.* FROM devices JOIN users ON users.id = devices.user_id WHERE devices.id = ?")
      .get(deviceId) as UserRow | undefined;
  }

  usersByIds(ids: string[]): UserRow[] {
    if (ids.length === 0) return [];
    const marks = ids.map(() => "?").join(",");
    return this.db.prepare(`SELECT * FROM users WHERE id IN (${marks})`).all(...ids) as UserRow[];
  }

  usersByUsernames(names: string[]): UserRow[] {
    if (names.length === 0) return [];
    const marks = names.map(() => "?").join(",");
    return this.db.prepare(`SELECT * FROM users WHERE username IN (${marks})`).all(...names) as UserRow[];
  }

  devices(userId: string): string[] {
    return (this.db.prepare("SELECT id FROM devices WHERE user_id = ? ORDER BY id").all(userId) as { id: string }[]).map(
      (r) => r.id,
    );
  }

  registeredCount(): number {
    return (this.db.prepare("SELECT COUNT(*) AS n FROM users").get() as { n: number }).n;
  }

  setUsername(userId: string, username: string): void {
    try {
      this.db.prepare("UPDATE users SET username = ?, update_time = ? WHERE id = ?").run(username, Date.now(), userId);
    } catch (err) {
      conflict(err);
    }
  }

  setDisplayName(userId: string, displayName: string): void {
    this.db
      .prepare("UPDATE users SET display_name = ?, update_time = ? WHERE id = ?")
      .run(displayName, Date.now(), userId);
  }

  setEmail(userId: string, email: string, passwordHash: string): void {
    try {
      this.db
        .prepare("UPDATE users SET email = ?, password = ?, update_time = ? WHERE id = ?")
        .run(email.toLowerCase(), passwordHash, Date.now(), userId);
    } catch (err) {
      conflict(err);
    }
  }

  setPassword(userId: string, passwordHash: string): void {
    this.db.prepare("UPDATE users SET password = ?, update_time = ? WHERE id = ?").run(passwordHash, Date.now(), userId);
  }

  setCustomId(userId: string, customId: string | null): void {
    this.db.prepare("UPDATE users SET custom_id = ?, update_time = ? WHERE id = ?").run(customId, Date.now(), userId);
  }

  // ---- sign-in sessions (one row per sign-in; both tokens carry its id)

  createSession(userId: string, expires: number): string {
    const id = randomUUID();
    this.db
      .prepare("INSERT INTO sessions (id, user_id, create_time, expires) VALUES (?, ?, ?, ?)")
      .run(id, userId, Date.now(), expires);
    return id;
  }

  sessionAlive(id: string, userId: string): boolean {
    return (
      this.db.prepare("SELECT 1 FROM sessions WHERE id = ? AND user_id = ? AND expires > ?").get(id, userId, Date.now()) !==
      undefined
    );
  }

  extendSession(id: string, expires: number): void {
    this.db.prepare("UPDATE sessions SET expires = ? WHERE id = ?").run(expires, id);
  }

  deleteSession(id: string, userId: string): void {
    this.db.prepare("DELETE FROM sessions WHERE id = ? AND user_id = ?").run(id, userId);
  }

  deleteUserSessions(userId: string, except = ""): void {
    this.db.prepare("DELETE FROM sessions WHERE user_id = ? AND id != ?").run(userId, except);
  }

  // Expired sign-ins and notifications delivered long ago are of no further use.
  prune(): void {
    const now = Date.now();
    this.db.prepare("DELETE FROM sessions WHERE expires <= ?").run(now);
    this.db.prepare("DELETE FROM notifications WHERE delivered = 1 AND create_time < ?").run(now - 30 * 86400_000);
  }

  // ---- friends: one directed edge per side, as the friend list shows it to that side

  edge(userId: string, friendId: string): number | undefined {
    const row = this.db.prepare("SELECT state FROM friends WHERE user_id = ? AND friend_id = ?").get(userId, friendId) as
      | { state: number }
      | undefined;
    return row?.state;
  }

  setEdge(userId: string, friendId: string, state: number): void {
    this.db
      .prepare(
        `INSERT INTO friends (user_id, friend_id, state, update_time) VALUES (?, ?, ?, ?)
         ON CONFLICT(user_id, friend_id) DO UPDATE SET state = excluded.state, update_time = excluded.update_time`,
      )
      .run(userId, friendId, state, Date.now());
  }

  blockedBetween(a: string, b: string): boolean {
    return this.edge(a, b) === BLOCKED || this.edge(b, a) === BLOCKED;
  }

  deleteEdge(userId: string, friendId: string): void {
    this.db.prepare("DELETE FROM friends WHERE user_id = ? AND friend_id = ?").run(userId, friendId);
  }

  transaction<T>(fn: () => T): T {
    return this.db.transaction(fn)();
  }

  listFriends(
    userId: string,
    state: number | undefined,
    limit: number,
    cursor: string | undefined,
  ): { rows: { state: number; update_time: number; user: UserRow }[]; cursor?: string } {
    const offset = cursor ? decodeCursor(cursor, isOffset).o : 0;
    const filter = state === undefined ? "" : "AND f.state = ?";
    const args: unknown[] = [userId];
    if (state !== undefined) args.push(state);
    args.push(limit + 1, offset);
    const rows = this.db
      .prepare(
        `SELECT f.state AS f_state, f.update_time AS f_update_time, u.* FROM friends f JOIN users u ON u.id = f.friend_id
         WHERE f.user_id = ? ${filter} ORDER BY f.rowid LIMIT ? OFFSET ?`,
      )
      .all(...args) as (UserRow & { f_state: number; f_update_time: number })[];
    const more = rows.length > limit;
    return {
      rows: rows.slice(0, limit).map(({ f_state, f_update_time, ...user }) => ({
        state: f_state,
        update_time: f_update_time,
        user,
      })),
      cursor: more ? encodeCursor({ o: offset + limit }) : undefined,
    };
  }

  friendCount(userId: string): number {
    return (
      this.db.prepare("SELECT COUNT(*) AS n FROM friends WHERE user_id = ? AND state = 0").get(userId) as { n: number }
    ).n;
  }

  // ---- channel messages (direct channels only; the lobby room is not kept)

  addMessage(m: Omit<MessageRow, "seq">): void {
    this.db
      .prepare(
        "INSERT INTO messages (id, channel_id, code, sender_id, username, content, create_time) VALUES (?, ?, ?, ?, ?, ?, ?)",
      )
      .run(m.id, m.channel_id, m.code, m.sender_id, m.username, m.content, m.create_time);
  }

  listMessages(
    channelId: string,
    limit: number,
    forward: boolean,
    cursor: string | undefined,
  ): { rows: MessageRow[]; next?: string } {
    let from: number | undefined;
    if (cursor) {
      const c = decodeCursor(cursor, isSeq);
      if (c.f !== forward) throw new ApiError("invalid_cursor");
      from = c.s;
    }
    const rows = forward
      ? (this.db
          .prepare("SELECT * FROM messages WHERE channel_id = ? AND seq > ? ORDER BY seq ASC LIMIT ?")
          .all(channelId, from ?? 0, limit + 1) as MessageRow[])
      : (this.db
          .prepare("SELECT * FROM messages WHERE channel_id = ? AND seq < ? ORDER BY seq DESC LIMIT ?")
          .all(channelId, from ?? Number.MAX_SAFE_INTEGER, limit + 1) as MessageRow[]);
    const page = rows.slice(0, limit);
    return {
      rows: page,
      next: rows.length > limit ? encodeCursor({ s: page[page.length - 1].seq, f: forward }) : undefined,
    };
  }

  // ---- notifications kept until the user's next connection

  // A waiting notice of the same kind from the same sender is replaced, not added to, and a
  // user keeps at most `kept` notices: the oldest go.
  addNotification(n: NotificationRow, delivered: boolean, kept: number): void {
    this.transaction(() => {
      if (!delivered && n.sender_id) {
        this.db
          .prepare("DELETE FROM notifications WHERE user_id = ? AND code = ? AND sender_id = ? AND delivered = 0")
          .run(n.user_id, n.code, n.sender_id);
      }
      this.db
        .prepare(
          `INSERT INTO notifications (id, user_id, code, subject, content, sender_id, create_time, delivered)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
        )
        .run(n.id, n.user_id, n.code, n.subject, n.content, n.sender_id, n.create_time, delivered ? 1 : 0);
      this.db
        .prepare(
          `DELETE FROM notifications WHERE user_id = ? AND seq <=
             (SELECT seq FROM notifications WHERE user_id = ? ORDER BY seq DESC LIMIT 1 OFFSET ?)`,
        )
        .run(n.user_id, n.user_id, kept);
    });
  }

  takePendingNotifications(userId: string): NotificationRow[] {
    return this.transaction(() => {
      const rows = this.db
        .prepare(
          "SELECT id, user_id, code, subject, content, sender_id, create_time FROM notifications WHERE user_id = ? AND delivered = 0 ORDER BY seq",
        )
        .all(userId) as NotificationRow[];
      this.db.prepare("UPDATE notifications SET delivered = 1 WHERE user_id = ? AND delivered = 0").run(userId);
      return rows;
    });
  }
}
