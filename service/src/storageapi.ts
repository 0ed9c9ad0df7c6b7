// Nakama's storage API as nakama-js calls it (api_storage.go): write (PUT /v2/storage), read
// (POST /v2/storage), delete (PUT /v2/storage/delete) and list (GET /v2/storage/{collection}
// [/{user_id}]), each write and delete first through the module's before-hook, as on Nakama.
import { fail } from "./errors.js";
import { bearer, jsonBody, type Req, type Router } from "./http.js";
import { cursorOf, cursorText, StorageRejected, SYSTEM_USER, type ListCursor, type StorageRow } from "./storage.js";
import { isPlainObject, isUserId, isWellFormed } from "./validate.js";

const MAX_OBJECTS = 100;
const NAME_CHARS = 128; // Nakama's collection and key columns
const VERSION_CHARS = 64;

const bad = (): never => fail("invalid_request");

// Collection and key: non-empty text of at most 128 characters, without control characters.
function name(v: unknown): string {
  if (typeof v !== "string" || v === "" || v.length > NAME_CHARS || !isWellFormed(v) || /\p{Cc}/u.test(v)) return bad();
  return v;
}

function optionalText(v: unknown, max: number): string | undefined {
  if (v === undefined || v === null || v === "") return undefined;
  if (typeof v !== "string" || v.length > max || !/^[\x21-\x7e]+$/.test(v)) return bad();
  return v;
}

function permission(v: unknown, max: number, fallback: number): number {
  if (v === undefined || v === null) return fallback;
  if (!Number.isInteger(v) || (v as number) < 0 || (v as number) > max) return bad();
  return v as number;
}

// A value is a JSON object whose texts PostgreSQL's JSONB would keep: no NUL, no lone surrogates.
// Walked without recursion, so nesting depth costs no stack.
function objectText(v: unknown): string {
  if (typeof v !== "string" || v === "") return bad();
  let parsed: unknown;
  try {
    parsed = JSON.parse(v);
  } catch {
    return bad();
  }
  if (!isPlainObject(parsed)) return bad();
  const pending: unknown[] = [parsed];
  while (pending.length) {
    const x = pending.pop();
    if (typeof x === "string") {
      if (x.includes("\0") || !isWellFormed(x)) bad();
    } else if (Array.isArray(x)) {
      pending.push(...x);
    } else if (isPlainObject(x)) {
      for (const [k, inner] of Object.entries(x)) pending.push(k, inner);
    }
  }
  return v;
}

function list(body: unknown, field: string): Record<string, unknown>[] {
  if (!isPlainObject(body)) return bad();
  const items = body[field] ?? [];
  if (!Array.isArray(items) || items.length > MAX_OBJECTS || !items.every(isPlainObject)) return bad();
  return items as Record<string, unknown>[];
}

const iso = (ms: number): string => new Date(ms).toISOString();

// As Nakama's gateway answers it: zero permissions are left out.
const objectJson = (r: StorageRow) => ({
  collection: r.collection,
  key: r.key,
  user_id: r.user_id,
  value: r.value,
  version: r.version,
  ...(r.read ? { permission_read: r.read } : {}),
  ...(r.write ? { permission_write: r.write } : {}),
  create_time: iso(r.create_time),
  update_time: iso(r.update_time),
});

function rejected(err: unknown): never {
  if (err instanceof StorageRejected) fail("storage_rejected");
  throw err;
}

function caller(req: Req) {
  const g = req.group;
  const { user } = g.authenticate(bearer(req));
  g.allow("rpc", user.id);
  return user;
}

export function registerStorageApi(router: Router): void {
  router.on("PUT", "/v2/storage", (req) => {
    const g = req.group;
    const user = caller(req);
    let body = jsonBody(req);
    list(body, "objects");
    body = g.runtime ? g.runtime.before("writestorageobjects", req.node.name, user, body as object) : body;
    const ops = list(body, "objects").map((o) => ({
      collection: name(o.collection),
      key: name(o.key),
      userId: user.id,
      value: objectText(o.value),
      version: optionalText(o.version, VERSION_CHARS),
      read: permission(o.permission_read, 2, 1),
      write: permission(o.permission_write, 1, 1),
    }));
    try {
      const acks = g.storage.write(ops, false);
      return {
        acks: acks.map((a) => ({
          collection: a.collection,
          key: a.key,
          version: a.version,
          user_id: a.userId,
          create_time: iso(a.createTime),
          update_time: iso(a.updateTime),
        })),
      };
    } catch (err) {
      return rejected(err);
    }
  });

  router.on("PUT", "/v2/storage/delete", (req) => {
    const g = req.group;
    const user = caller(req);
    let body = jsonBody(req);
    list(body, "object_ids");
    body = g.runtime ? g.runtime.before("deletestorageobjects", req.node.name, user, body as object) : body;
    const ops = list(body, "object_ids").map((o) => ({
      collection: name(o.collection),
      key: name(o.key),
      userId: user.id,
      version: optionalText(o.version, VERSION_CHARS),
    }));
    try {
      g.storage.remove(ops, false);
    } catch (err) {
      rejected(err);
    }
    return {};
  });

  router.on("POST", "/v2/storage", (req) => {
    const g = req.group;
    const user = caller(req);
    const ids = list(jsonBody(req), "object_ids").map((o) => {
      const owner = o.user_id === undefined || o.user_id === null || o.user_id === "" ? SYSTEM_USER : o.user_id;
      if (typeof owner !== "string" || !isUserId(owner) || (o.user_id && owner === SYSTEM_USER)) bad();
      return { collection: name(o.collection), key: name(o.key), userId: owner as string };
    });
    return { objects: g.storage.read(ids, user.id).map(objectJson) };
  });

  // /v2/storage/{collection}?user_id= and /v2/storage/{collection}/{user_id}
  router.onPrefix("GET", "/v2/storage/", (req) => {
    const g = req.group;
    const user = caller(req);
    const parts = req.path.slice("/v2/storage/".length).split("/");
    if (parts.length > 2) bad();
    let collection: string;
    let inPath: string | undefined;
    try {
      collection = decodeURIComponent(parts[0]);
      inPath = parts.length === 2 ? decodeURIComponent(parts[1]) : undefined;
    } catch {
      return bad();
    }
    const owner = inPath ?? req.query.one("user_id");
    if (owner !== undefined && owner !== "" && !isUserId(owner)) bad();
    const limit = req.query.int("limit", 1, 100) ?? 1;
    const cursor = req.query.one("cursor");
    let after: ListCursor | undefined;
    if (cursor) after = cursorOf(cursor) ?? bad();
    const page = g.storage.list(user.id, owner || undefined, name(collection), limit, after);
    return { objects: page.rows.map(objectJson), ...(page.next ? { cursor: cursorText(page.next) } : {}) };
  });
}
