import { randomBytes } from "node:crypto";
import { ApiError, fail, unauthorized } from "./errors.js";
import type { Group } from "./context.js";
import { bearer, jsonBody, type Req, type Router } from "./http.js";
import { checkPassword, hashPassword } from "./passwords.js";
import { plainIp } from "./rpchttp.js";
import { BLOCKED, FRIEND, RECEIVED, SENT, type UserRow } from "./store.js";
import { directChannelId, messageJson, userJson } from "./views.js";
import { escapeJson } from "./tokens.js";
import {
  isDisplayName,
  isEmail,
  isPassword,
  isPlainObject,
  isUserId,
  isUsername,
  isWellFormed,
  normalEmail,
  shape,
} from "./validate.js";

const MAX_TARGETS = 100;

// Session variables ride in both tokens, so they are bounded as the tokens carry them.
function readVars(g: Group, vars: Record<string, unknown> | undefined): Record<string, string> | undefined {
  if (!vars) return undefined;
  const entries = Object.entries(vars);
  if (entries.length > 16) fail("invalid_request");
  for (const [k, v] of entries) {
    if (typeof v !== "string" || k.length > 64 || v.length > 256 || !isWellFormed(k) || !isWellFormed(v)) {
      fail("invalid_request");
    }
  }
  if (Buffer.byteLength(escapeJson(JSON.stringify(vars))) > g.options.limits.varsBytes) fail("invalid_request");
  return vars as Record<string, string>;
}

function limitAuth(req: Req): void {
  if (!req.group.authByAddress.take(req.address)) fail("rate_limited", 429);
}

const generatedName = (prefix: string): string => prefix + randomBytes(6).toString("hex").slice(0, 10);

// Creates an account under a generated name, trying again on the rare name clash.
function createWithGeneratedName(g: Group, prefix: string, fields: { email?: string; password?: string; deviceId?: string }) {
  for (let attempt = 0; ; attempt++) {
    try {
      return g.store.createUser({ ...fields, username: generatedName(prefix) });
    } catch (err) {
      if (!(err instanceof ApiError && err.key === "name_unavailable") || attempt >= 4) throw err;
    }
  }
}

function requestedUsername(req: Req): string | undefined {
  const name = req.query.one("username");
  if (name === undefined || name === "") return undefined;
  const trimmed = name.trim();
  if (!isUsername(trimmed)) fail("invalid_username");
  return trimmed;
}

// The module's before-hook of an e-mail sign-up, sign-in or link sees the request first, as on
// Nakama, and may refuse it (passwords bcrypt cannot take) or change the address and password.
function hooked(
  req: Req,
  name: "AuthenticateEmail" | "LinkEmail",
  extra: Record<string, unknown>,
  account: { email: string; password: string },
  request?: { create: boolean },
): { email: string; password: string } {
  const runtime = req.group.runtime;
  if (!runtime) return account;
  const ctx = { ...extra, clientIp: plainIp(req.address) };
  const out = request
    ? runtime.before(name, req.node.name, ctx, { account, create: request.create, username: req.query.one("username") ?? "" })
    : { account: runtime.before(name, req.node.name, ctx, account) };
  const changed: Record<string, unknown> = isPlainObject(out) && isPlainObject(out.account) ? out.account : {};
  if (typeof changed.email !== "string" || typeof changed.password !== "string") return fail("invalid_request");
  return { email: changed.email, password: changed.password };
}

function me(req: Req): UserRow {
  return req.group.authenticate(bearer(req)).user;
}

// Resolves ?ids= and ?usernames= to users; every named user must exist.
function targets(req: Req, allowEmpty = false): UserRow[] {
  const ids = req.query.all("ids");
  const names = req.query.all("usernames");
  if ((!allowEmpty && ids.length + names.length === 0) || ids.length + names.length > MAX_TARGETS) {
    fail("invalid_request");
  }
  if (ids.some((id) => !isUserId(id)) || names.some((n) => n.length === 0 || n.length > 128)) fail("invalid_request");
  const found = new Map<string, UserRow>();
  for (const u of req.group.store.usersByIds(ids)) found.set(u.id, u);
  const byName = req.group.store.usersByUsernames(names);
  for (const u of byName) found.set(u.id, u);
  const missingId = ids.some((id) => !found.has(id));
  const missingName = names.some((n) => !byName.some((u) => u.username.toLowerCase() === n.toLowerCase()));
  if (!allowEmpty && (missingId || missingName)) fail("user_not_found");
  return [...found.values()];
}

export function registerApi(router: Router): void {
  router.on("POST", "/v2/account/authenticate/email", async (req) => {
    const g = req.group;
    g.checkServerKey(req.headers.authorization);
    const given = shape(jsonBody(req), { email: "string", password: "string", vars: "object?" });
    const vars = readVars(g, given.vars);
    const create = req.query.bool("create") ?? true;
    const body = hooked(req, "AuthenticateEmail", {}, { email: given.email, password: given.password }, { create });
    // Nakama's sign-in by user name: no e-mail, the name in ?username=.
    const byName = given.email === "" && !create ? (req.query.one("username") ?? "").trim() : "";
    const account = byName || normalEmail(body.email);
    if (account === "" || body.password === "") fail("missing_credentials");
    if (account.length > 400) fail("invalid_credentials", 401);
    limitAuth(req);

    if (!create) {
      // The account text may be an e-mail or a user name.
      const user = !byName && account.includes("@") ? g.store.userByEmail(account) : g.store.userByUsername(account);
      // Wrong passwords slow down this address on this account only (whichever name it is
      // given by), never the owner elsewhere.
      const guess = req.address + "|" + (user?.id ?? account);
      if (g.authBackoff.blocked(guess)) fail("rate_limited", 429);
      const ok = body.password.length <= 128 && (await checkPassword(body.password, user?.password));
      if (!user || !ok) {
        g.authBackoff.failed(guess);
        fail("invalid_credentials", 401);
      }
      g.authBackoff.succeeded(guess);
      return { ...g.signIn(user!, vars), created: false };
    }

    const email = account;
    if (!isEmail(email)) fail("invalid_email");
    if (!isPassword(body.password)) fail("invalid_password");
    const username = requestedUsername(req);
    if (g.store.userByEmail(email)) fail("email_taken", 409);
    if (username && g.store.userByUsername(username)) fail("name_unavailable", 409);
    const password = await hashPassword(body.password);
    const user = username
      ? g.store.createUser({ username, email, password })
      : createWithGeneratedName(g, "player_", { email, password });
    return { ...g.signIn(user, vars), created: true };
  });

  router.on("POST", "/v2/account/authenticate/device", (req) => {
    const g = req.group;
    g.checkServerKey(req.headers.authorization);
    const body = shape(jsonBody(req), { id: "string", vars: "object?" });
    const vars = readVars(g, body.vars);
    const create = req.query.bool("create") ?? true;
    const length = Buffer.byteLength(body.id);
    if (length < 10 || length > 128) fail("invalid_request");
    // The module's hook only refuses here, as it does the account's update below.
    g.runtime?.before("AuthenticateDevice", req.node.name, {}, { account: { id: body.id }, create, username: req.query.one("username") ?? "" });
    if (!g.publicConfig().guest_enabled) fail("guest_disabled", 403);
    limitAuth(req);
    const existing = g.store.userByDevice(body.id);
    if (existing) return { ...g.signIn(existing, vars), created: false };
    if (!create) fail("user_not_found");
    const username = requestedUsername(req);
    const user = username
      ? g.store.createUser({ username, deviceId: body.id })
      : createWithGeneratedName(g, "guest_", { deviceId: body.id });
    return { ...g.signIn(user, vars), created: true };
  });

  router.on("POST", "/v2/account/session/refresh", (req) => {
    const g = req.group;
    g.checkServerKey(req.headers.authorization);
    const body = shape(jsonBody(req), { token: "string", vars: "object?" });
    const vars = readVars(g, body.vars);
    const claims = g.keys.verifyRefresh(body.token);
    if (!claims || !g.store.sessionAlive(claims.tid, claims.uid)) return unauthorized();
    const user = g.store.userById(claims.uid);
    if (!user) return unauthorized();
    const tokens = g.tokens(user, claims.tid, vars && Object.keys(vars).length ? vars : claims.vrs);
    g.store.extendSession(claims.tid, g.keys.verifyRefresh(tokens.refresh_token)!.exp * 1000);
    return tokens;
  });

  router.on("POST", "/v2/session/logout", (req) => {
    const g = req.group;
    const { user, claims } = g.authenticate(bearer(req));
    const body = req.body === "" ? {} : shape(jsonBody(req), { token: "string?", refresh_token: "string?" });
    const ended = [claims.tid];
    const refresh = body.refresh_token ? g.keys.verifyRefresh(body.refresh_token) : null;
    if (refresh && refresh.uid === user.id) ended.push(refresh.tid);
    for (const tid of ended) {
      g.store.deleteSession(tid, user.id);
      g.hub.closeSession(user.id, tid);
    }
    return {};
  });

  router.on("GET", "/v2/account", (req) => {
    const g = req.group;
    const user = me(req);
    return {
      user: userJson(user, g.hub, g.store),
      ...(user.email ? { email: user.email } : {}),
      ...(user.custom_id ? { custom_id: user.custom_id } : {}),
      devices: g.store.devices(user.id).map((id) => ({ id })),
      wallet: "{}",
    };
  });

  router.on("PUT", "/v2/account", (req) => {
    const g = req.group;
    const user = me(req);
    const body = shape(jsonBody(req), { username: "string?", display_name: "string?" });
    g.runtime?.before("UpdateAccount", req.node.name, { userId: user.id, username: user.username }, { username: body.username ?? null, displayName: body.display_name ?? null });
    if (body.username !== undefined) {
      const name = body.username.trim();
      if (!isUsername(name)) fail("invalid_username");
      if (name !== user.username) {
        g.store.setUsername(user.id, name);
        g.hub.renamed(user.id, name);
      }
    }
    if (body.display_name !== undefined) {
      if (!isDisplayName(body.display_name)) fail("invalid_name");
      g.store.setDisplayName(user.id, body.display_name);
    }
    return {};
  });

  router.on("POST", "/v2/account/link/email", async (req) => {
    const g = req.group;
    const user = me(req);
    const given = shape(jsonBody(req), { email: "string", password: "string", vars: "object?" });
    const body = hooked(req, "LinkEmail", { userId: user.id, username: user.username }, { email: given.email, password: given.password });
    const email = normalEmail(body.email);
    if (!isEmail(email)) fail("invalid_email");
    if (!isPassword(body.password)) fail("invalid_password");
    // Replacing an address or a password would let a stolen access token take the account;
    // a password changes only through "account.change_password" with the current one.
    if (user.email || user.password) fail("forbidden", 403);
    const owner = g.store.userByEmail(email);
    if (owner && owner.id !== user.id) fail("email_taken", 409);
    g.store.setEmail(user.id, email, await hashPassword(body.password));
    return {};
  });

  router.on("POST", "/v2/account/unlink/custom", (req) => {
    const g = req.group;
    const user = me(req);
    const body = shape(jsonBody(req), { id: "string", vars: "object?" });
    if (!user.custom_id || user.custom_id !== body.id) fail("invalid_request");
    // Keep at least one way to sign in.
    if (!(user.email && user.password) && g.store.devices(user.id).length === 0) fail("forbidden");
    g.store.setCustomId(user.id, null);
    return {};
  });

  router.on("GET", "/v2/friend", (req) => {
    const g = req.group;
    const user = me(req);
    const limit = req.query.int("limit", 1, 1000) ?? 100;
    const state = req.query.int("state", 0, 3);
    const cursor = req.query.one("cursor") || undefined;
    const page = g.store.listFriends(user.id, state, limit, cursor);
    return {
      friends: page.rows.map((f) => ({
        user: userJson(f.user, g.hub, g.store),
        state: f.state,
        update_time: new Date(f.update_time).toISOString(),
      })),
      ...(page.cursor ? { cursor: page.cursor } : {}),
    };
  });

  router.on("POST", "/v2/friend", (req) => {
    const g = req.group;
    const user = me(req);
    const list = targets(req);
    if (list.some((t) => t.id === user.id)) fail("friend_self");
    const notices: { to: string; code: number }[] = [];
    g.store.transaction(() => {
      for (const t of list) {
        const mine = g.store.edge(user.id, t.id);
        const theirs = g.store.edge(t.id, user.id);
        // A block on either side makes the request a silent no-op.
        if (theirs === BLOCKED || mine === BLOCKED || mine === FRIEND || mine === SENT) continue;
        if (mine === RECEIVED) {
          g.store.setEdge(user.id, t.id, FRIEND);
          g.store.setEdge(t.id, user.id, FRIEND);
          notices.push({ to: t.id, code: -3 });
        } else {
          g.store.setEdge(user.id, t.id, SENT);
          g.store.setEdge(t.id, user.id, RECEIVED);
          notices.push({ to: t.id, code: -2 });
        }
      }
    });
    for (const n of notices) {
      g.hub.notify(n.to, {
        code: n.code,
        subject: n.code === -2 ? `${user.username} wants to add you as a friend` : `${user.username} accepted your friend request`,
        content: { username: user.username },
        senderId: user.id,
        persistent: true,
      });
    }
    return {};
  });

  router.on("DELETE", "/v2/friend", (req) => {
    const g = req.group;
    const user = me(req);
    const list = targets(req);
    g.store.transaction(() => {
      for (const t of list) {
        g.store.deleteEdge(user.id, t.id);
        if (g.store.edge(t.id, user.id) !== BLOCKED) g.store.deleteEdge(t.id, user.id);
      }
    });
    return {};
  });

  router.on("POST", "/v2/friend/block", (req) => {
    const g = req.group;
    const user = me(req);
    const list = targets(req);
    if (list.some((t) => t.id === user.id)) fail("friend_self");
    g.store.transaction(() => {
      for (const t of list) {
        g.store.setEdge(user.id, t.id, BLOCKED);
        if (g.store.edge(t.id, user.id) !== BLOCKED) g.store.deleteEdge(t.id, user.id);
      }
    });
    for (const t of list) g.hub.stopFollowing(user.id, t.id);
    return {};
  });

  router.on("GET", "/v2/user", (req) => {
    const g = req.group;
    me(req);
    if (req.query.all("facebook_ids").length > MAX_TARGETS) fail("invalid_request");
    return { users: targets(req, true).map((u) => userJson(u, g.hub, g.store)) };
  });

  router.onPrefix("GET", "/v2/channel/", (req) => {
    const g = req.group;
    const user = me(req);
    let channelId: string;
    try {
      channelId = decodeURIComponent(req.path.slice("/v2/channel/".length));
    } catch {
      return fail("invalid_request");
    }
    const limit = req.query.int("limit", 1, 100) ?? 100;
    // Newest first unless asked otherwise: the chat panes show the latest lines.
    const forward = req.query.bool("forward") ?? false;
    const cursor = req.query.one("cursor") || undefined;
    const direct = /^4\.([0-9a-f-]{36})\.([0-9a-f-]{36})\.$/.exec(channelId);
    if (!direct) {
      // Room channels are not kept.
      if (/^2\.\.\.[A-Za-z0-9._-]{1,64}$/.test(channelId)) return { messages: [] };
      return fail("channel_unavailable");
    }
    const [, one, two] = direct;
    if (user.id !== one && user.id !== two) fail("forbidden", 403);
    if (directChannelId(one, two) !== channelId) fail("channel_unavailable");
    const page = g.store.listMessages(channelId, limit, forward, cursor);
    return {
      messages: page.rows.map((m) => messageJson(m, true, { one, two })),
      ...(page.next ? { next_cursor: page.next } : {}),
    };
  });
}
