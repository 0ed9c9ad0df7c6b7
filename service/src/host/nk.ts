// The `nk` object the host hands the server module: the calls of Nakama's runtime the module
// uses, over this service's stores, hub and the runtime's matches.
import { createHash, randomUUID } from "node:crypto";
import { blobRequest } from "./blobs.js";
import type { Group } from "./context.js";
import { nkBytes } from "./nkbytes.js";
import {
  cursorOf,
  cursorText,
  Leaderboards,
  StorageRejected,
  SYSTEM_USER,
  type DeleteOp,
  type LeaderboardRow,
  type ListCursor,
  type Storage,
  type StorageRow,
  type WriteOp,
} from "./nkrows.js";
import { checkPassword, hashPassword } from "./passwords.js";
import { LOBBY_STREAM, type Runtime } from "./runtime.js";
import { isEmail, isPassword, isPlainObject, normalEmail } from "./validate.js";
import { REVOKED_CODE, REVOKED_REASON } from "../wire.js";

/* eslint-disable @typescript-eslint/no-explicit-any */
type Fn = (...args: any[]) => any;
/* eslint-enable @typescript-eslint/no-explicit-any */

// The statements the module sends to Nakama's database (PostgreSQL), and the same question asked
// of this service's own tables.
const sqlAnswers: Record<string, (g: Group, args: unknown[]) => Record<string, unknown>[]> = {
  "SELECT count(*) AS n FROM users WHERE id <> '00000000-0000-0000-0000-000000000000'": (g) => [{ n: g.store.registeredCount() }],
  "SELECT count(*) AS n FROM storage WHERE collection = 'games' AND create_time >= now() - interval '24 hours'": (g) => [
    { n: g.gamesSince(Date.now() - 24 * 3600 * 1000) },
  ],
  "SELECT id FROM users WHERE email = $1": (g, args) => {
    const user = g.store.userByEmail(String(args[0]));
    return user ? [{ id: user.id }] : [];
  },
  // The digest of bytes that are no UTF-8 (Nakama hashes only text natively).
  "SELECT encode(sha256(decode($1, 'base64')), 'hex') AS h": (_g, args) => [
    { h: createHash("sha256").update(Buffer.from(String(args[0]), "base64")).digest("hex") },
  ],
};

// A leaderboard record as the runtime answers it.
const leaderboardJson = (r: LeaderboardRow, rank: number) => ({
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

// A stream as the module names it; absent fields are empty.
interface StreamArg {
  mode?: number;
  subject?: string;
  subcontext?: string;
  label?: string;
}

const streamOf = (s: StreamArg) => ({
  mode: Number(s.mode ?? 0),
  subject: s.subject ?? "",
  subcontext: s.subcontext ?? "",
  label: s.label ?? "",
});

// A lobby line is about one room, named by its `id`: a newer line about the room makes one the
// watcher has not been sent yet moot (the hub then sends only the newer).
function lobbyLineKey(s: ReturnType<typeof streamOf>, data: string): string | undefined {
  if (s.mode !== LOBBY_STREAM.mode || s.label !== LOBBY_STREAM.label || s.subject !== "" || s.subcontext !== "") return undefined;
  try {
    const line: unknown = JSON.parse(data);
    return isPlainObject(line) && typeof line.id === "string" ? line.id : undefined;
  } catch {
    return undefined;
  }
}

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

function storageCalls(storage: Storage) {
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

// Nakama's node-local cache (runtime_javascript_localcache.go): one per node, shared by all of
// the node's module code; a value is text, a number or a boolean, and lives `ttl` seconds (0: for
// good). Expired entries go when read, and in a sweep when the cache grows.
function localCacheCalls(): Record<string, Fn> {
  const entries = new Map<string, { value: unknown; until: number }>();
  const keyOf = (key: unknown): string => {
    if (typeof key !== "string" || key === "") throw new TypeError("expects non empty key string");
    return key;
  };
  return {
    localcacheGet: (key: unknown, fallback?: unknown) => {
      const k = keyOf(key);
      const e = entries.get(k);
      if (e && (e.until === 0 || e.until > Date.now())) return e.value;
      if (e) entries.delete(k);
      return fallback ?? undefined;
    },
    localcachePut: (key: unknown, value: unknown, ttl?: unknown) => {
      const k = keyOf(key);
      if (value === undefined || value === null) throw new TypeError("expects a non empty value");
      if (!["string", "number", "boolean"].includes(typeof value)) {
        throw new TypeError("unsupported value type: must be string, numeric or boolean");
      }
      const seconds = ttl === undefined || ttl === null ? 0 : Math.trunc(Number(ttl));
      if (!(seconds >= 0)) throw new TypeError("ttl must be 0 or more");
      const now = Date.now();
      if (entries.size >= 10000) for (const [old, e] of entries) if (e.until !== 0 && e.until <= now) entries.delete(old);
      entries.set(k, { value, until: seconds > 0 ? now + seconds * 1000 : 0 });
    },
    localcacheDelete: (key: unknown) => void entries.delete(keyOf(key)),
  };
}

// The calls for module code running on `node`; the runtime keeps one such object a node.
export function nkCalls(g: Group, runtime: Runtime, node: string): Record<string, Fn> {
  const boards = new Leaderboards(g.store.db);
  return {
    uuidv4: () => randomUUID(),
    ...accountCalls(g, runtime),
    ...nkBytes,
    matchCreate: (module: string, params?: Record<string, unknown>) => runtime.createMatch(module, node, params ?? {}),
    matchGet: (id: string) => {
      const m = runtime.matches.get(id);
      return m ? runtime.matchJson(m) : null;
    },
    matchList: (
      limit: number,
      authoritative?: boolean | null,
      label?: string | null,
      min?: number | null,
      max?: number | null,
      query?: string | null,
    ) =>
      runtime.list(limit, authoritative ?? null, label ?? null, min ?? null, max ?? null, query ?? null).map((m) =>
        runtime.matchJson(m),
      ),
    matchSignal: (id: string, data: string) => runtime.signal(id, data),
    ...localCacheCalls(),
    ...storageCalls(g.storage),
    notificationSend: (
      userId: string,
      subject: string,
      content: Record<string, unknown>,
      code: number,
      senderId?: string | null,
      persistent?: boolean,
    ) =>
      g.hub.notify(userId, {
        code,
        subject,
        content: JSON.parse(JSON.stringify(content ?? {})),
        ...(senderId ? { senderId } : {}),
        persistent: persistent === true,
      }),
    streamUserJoin: (userId: string, sessionId: string, stream: StreamArg) => {
      const conn = g.hub.connsOf(userId).find((c) => String(c.id) === sessionId);
      if (!conn) throw new Error("session not found");
      g.hub.joinStream(conn, streamOf(stream));
    },
    streamUserLeave: (userId: string, sessionId: string, stream: StreamArg) => {
      const conn = g.hub.connsOf(userId).find((c) => String(c.id) === sessionId);
      if (conn) g.hub.leaveStream(conn, streamOf(stream));
    },
    // The notification stream (mode 0: every socket of a user) and the status stream (mode 1:
    // the user's visible sockets) are listed here.
    streamUserList: (stream: StreamArg) => {
      const s = streamOf(stream);
      if (s.mode === 0) return g.hub.connsOf(s.subject).map((c) => runtime.presenceOf(c));
      // A direct chat's stream: its channel's members, as Nakama's tracker lists them.
      if (s.mode === 4) {
        const channel = g.hub.channel(`4.${s.subject}.${s.subcontext ?? ""}.`);
        return channel ? [...channel.members.values()].map((m) => runtime.presenceOf(m.conn)) : [];
      }
      if (s.mode !== 1) return [];
      return g.hub
        .connsOf(s.subject)
        .filter((c) => c.visible)
        .map((c) => ({ ...runtime.presenceOf(c), status: c.status ?? "" }));
    },
    // Counted over every node of the group, as Nakama's tracker counts over its cluster.
    streamCount: (stream: StreamArg) => g.hub.streamCount(streamOf(stream)),
    // Only the module's own fixed statements, answered from this service's tables.
    sqlQuery: (query: string, args?: unknown[]) => {
      const answer = sqlAnswers[String(query)];
      if (!answer) throw new Error("sqlQuery: this host answers only the module's own statements");
      return answer(g, args ?? []);
    },
    streamSend: (stream: StreamArg, data: string) => {
      const s = streamOf(stream);
      g.hub.sendStream(node, s, String(data), undefined, lobbyLineKey(s, String(data)));
    },
    friendsList: (userId: string, limit = 100, state?: number, cursor?: string) => {
      const page = g.store.listFriends(userId, state, Math.max(1, Math.min(1000, limit)), cursor || undefined);
      return {
        friends: page.rows.map((r) => ({
          user: { userId: r.user.id, username: r.user.username, displayName: r.user.display_name ?? "" },
          state: r.state,
          updateTime: r.update_time,
        })),
        ...(page.cursor ? { cursor: page.cursor } : {}),
      };
    },
    httpRequest: (url: string, method: string, headers?: Record<string, string>, body?: string) =>
      blobRequest(g.blobs, String(url), String(method), headers ?? {}, body ?? ""),
    // Leaderboards as Nakama keeps them for the module: made once by leaderboardCreate (again
    // changes nothing), "set" scores, best first; a board that was never made throws; a
    // player's own record has a rank only on a board made with ranks. The cursor is the offset
    // of the next page.
    leaderboardCreate: (
      id: string,
      _authoritative?: boolean,
      sortOrder = "desc",
      operator = "best",
      _reset?: string | null,
      _metadata?: Record<string, unknown> | null,
      enableRanks?: boolean | null,
    ) => {
      if (!String(id)) throw new TypeError("expects a leaderboard ID string");
      if ((sortOrder !== "desc" && sortOrder !== "descending") || operator !== "set") {
        throw new Error("this host keeps descending leaderboards with the set operator only");
      }
      boards.create(String(id), enableRanks === true);
    },
    leaderboardRecordWrite: (
      id: string,
      ownerId: string,
      username?: string,
      score?: number,
      subscore?: number,
      metadata?: Record<string, unknown> | null,
    ) => {
      const board = boards.board(String(id));
      if (!board) throw new Error("error writing leaderboard record: leaderboard not found");
      boards.write(String(id), String(ownerId), String(username ?? ""), Math.trunc(Number(score ?? 0)), Math.trunc(Number(subscore ?? 0)), JSON.stringify(metadata ?? {}));
      const written = boards.record(String(id), String(ownerId))!;
      return leaderboardJson(written.row, board.enable_ranks ? written.rank : 0);
    },
    leaderboardRecordsList: (id: string, ownerIds?: string[] | null, limit = 10, cursor = "") => {
      const board = boards.board(String(id));
      if (!board) throw new Error("error listing leaderboard records: leaderboard not found");
      const offset = /^\d{1,9}$/.test(String(cursor ?? "")) ? Number(cursor) : 0;
      const size = Math.max(1, Math.min(10000, Number(limit) || 10));
      const rows = boards.page(String(id), size + 1, offset);
      const records = rows.slice(0, size).map((r, i) => leaderboardJson(r, offset + i + 1));
      const ownerRecords = (ownerIds ?? [])
        .map((o) => boards.record(String(id), String(o)))
        .filter((r) => r !== undefined)
        .map((r) => leaderboardJson(r.row, board.enable_ranks ? r.rank : 0));
      return { records, ownerRecords, ...(rows.length > size ? { nextCursor: String(offset + size) } : {}) };
    },
    usersGetId: (ids: string[]) =>
      ids
        .map((id) => g.store.userById(id))
        .filter((u) => u !== undefined && u !== null)
        .map((u) => ({ userId: u!.id, username: u!.username, displayName: u!.display_name ?? "" })),
  };
}

// Nakama's account functions over this service's account store. Password hashing is
// asynchronous here, so the calls that hash answer promises: only the worker's calls reach them.
function accountCalls(g: Group, runtime: Runtime) {
  const refused = (message: string, code: number) => {
    throw { message, code };
  };
  return {
    accountGetId: (userId: string) => {
      const u = g.store.userById(String(userId)) ?? refused("account not found", 5);
      return {
        user: { userId: u.id, username: u.username, displayName: u.display_name ?? "" },
        ...(u.email ? { email: u.email } : {}),
        ...(u.custom_id ? { customId: u.custom_id } : {}),
        devices: g.store.devices(u.id).map((id) => ({ id })),
      };
    },
    // Only checks an existing account's password (`create` false), as the module uses it.
    authenticateEmail: async (email: string, password: string, _username?: string, create = true) => {
      if (create !== false) refused("accounts are made by sign-up here", 12);
      const u = g.store.userByEmail(normalEmail(String(email)));
      const ok = await checkPassword(String(password), u?.password);
      if (!u || !ok) refused("Invalid credentials.", 16);
      return { userId: u!.id, username: u!.username, created: false };
    },
    // Links an address with its password; replacing an existing password ends every other
    // sign-in of the account and its sockets, keeping the one whose call asks.
    linkEmail: async (userId: string, email: string, password: string) => {
      const keep = runtime.callerTid;
      const address = normalEmail(String(email));
      if (!isEmail(address)) refused("invalid_email", 3);
      if (!isPassword(String(password))) refused("invalid_password", 3);
      // Where Nakama's bcrypt would store no hash at all.
      if (Buffer.byteLength(String(password)) > 72) refused("password_too_long", 3);
      const owner = g.store.userByEmail(address);
      if (owner && owner.id !== userId) refused("email_taken", 6);
      const u = g.store.userById(String(userId)) ?? refused("account not found", 5);
      const hash = await hashPassword(String(password));
      g.store.setEmail(u.id, address, hash);
      if (u.password) {
        g.store.deleteUserSessions(u.id, keep);
        g.hub.closeUser(u.id, REVOKED_CODE, REVOKED_REASON, keep);
      }
    },
    // Without a token every sign-in of the user ends; with one, that sign-in.
    sessionLogout: (userId: string, token?: string, refreshToken?: string) => {
      if (!token && !refreshToken) return g.store.deleteUserSessions(String(userId));
      const tids: string[] = [];
      if (token) {
        try {
          const { user, claims } = g.authenticate(String(token));
          if (user.id === userId) tids.push(claims.tid);
        } catch {
          // an ended or foreign token: nothing to end
        }
      }
      const refresh = refreshToken ? g.keys.verifyRefresh(String(refreshToken)) : null;
      if (refresh && refresh.uid === userId) tids.push(refresh.tid);
      for (const tid of tids) g.store.deleteSession(tid, String(userId));
    },
    // The socket closes after the answer of the call under way has gone out.
    sessionDisconnect: (sessionId: string) => {
      const conn = g.hub.connById(String(sessionId));
      if (!conn) return;
      setImmediate(() => {
        g.hub.remove(conn);
        conn.close(REVOKED_CODE, REVOKED_REASON);
      });
    },
  };
}
