// Nakama's storage API as nakama-js calls it (api_storage.go): write (PUT /v2/storage), read
// (POST /v2/storage), delete (PUT /v2/storage/delete) and list (GET /v2/storage/{collection}
// [/{user_id}]), each write and delete first through the module's before-hook, as on Nakama.
import { fail } from "./errors.js";
import { bearer, jsonBody, type Req, type Router } from "./http.js";
import { cursorOf, cursorText, StorageRejected, SYSTEM_USER, type ListCursor, type StorageRow } from "./nkrows.js";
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

const either = (o: Record<string, unknown>, camel: string, snake: string): unknown => (o[camel] !== undefined ? o[camel] : o[snake]);

const objectIds = (body: unknown): Record<string, unknown>[] =>
  list({ ids: isPlainObject(body) ? either(body, "objectIds", "object_ids") : bad() }, "ids");

// Whole seconds, as Nakama's timestamps.
const iso = (ms: number): string => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(".000Z", "Z");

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

type User = { id: string; username: string };

// The signed-in caller, within its rate of calls.
function caller(req: Req): User {
  const user = req.group.authenticate(bearer(req)).user;
  req.group.allow("rpc", user.id);
  return user;
}

// The module's before-hook sees a request as Nakama hands it over (protojson's camelCase names)
// and answers the request to carry out. Nakama reads requests under either name.
function hooked(req: Req, user: User, request: string, data: Record<string, unknown>): Record<string, unknown> {
  const runtime = req.group.runtime;
  if (!runtime) return data;
  const out = runtime.before(request, req.node.name, { userId: user.id, username: user.username }, data);
  return isPlainObject(out) ? out : bad();
}

function writeOps(req: Req, user: User) {
  const asked = list(jsonBody(req), "objects").map((o) => ({
    collection: name(o.collection),
    key: name(o.key),
    value: objectText(o.value),
    version: optionalText(o.version, VERSION_CHARS) ?? "",
    permissionRead: permission(either(o, "permissionRead", "permission_read"), 2, 1),
    permissionWrite: permission(either(o, "permissionWrite", "permission_write"), 1, 1),
  }));
  const passed = hooked(req, user, "WriteStorageObjects", { objects: asked });
  return list(passed, "objects").map((o) => ({
    collection: name(o.collection),
    key: name(o.key),
    userId: user.id,
    value: objectText(o.value),
    version: optionalText(o.version, VERSION_CHARS),
    read: permission(either(o, "permissionRead", "permission_read"), 2, 1),
    write: permission(either(o, "permissionWrite", "permission_write"), 1, 1),
  }));
}

function deleteOps(req: Req, user: User) {
  const asked = objectIds(jsonBody(req)).map((o) => ({
    collection: name(o.collection),
    key: name(o.key),
    version: optionalText(o.version, VERSION_CHARS) ?? "",
  }));
  const passed = hooked(req, user, "DeleteStorageObjects", { objectIds: asked });
  return objectIds(passed).map((o) => ({
    collection: name(o.collection),
    key: name(o.key),
    userId: user.id,
    version: optionalText(o.version, VERSION_CHARS),
  }));
}

export function registerStorageApi(router: Router): void {
  router.on("PUT", "/v2/storage", (req) => {
    const user = caller(req);
    const ops = writeOps(req, user);
    try {
      const acks = req.group.storage.write(ops, false);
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
    const user = caller(req);
    const ops = deleteOps(req, user);
    try {
      req.group.storage.remove(ops, false);
    } catch (err) {
      rejected(err);
    }
    return {};
  });

  router.on("POST", "/v2/storage", (req) => {
    const g = req.group;
    const user = caller(req);
    const ids = objectIds(jsonBody(req)).map((o) => {
      const asked = either(o, "userId", "user_id");
      const owner = asked === undefined || asked === null || asked === "" ? SYSTEM_USER : asked;
      if (typeof owner !== "string" || !isUserId(owner) || (asked && owner === SYSTEM_USER)) bad();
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
