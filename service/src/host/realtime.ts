import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { randomUUID } from "node:crypto";
import { WebSocketServer, type RawData, type WebSocket } from "ws";
import { ApiError, describe, fail } from "./errors.js";
import type { Group } from "./context.js";
import { Conn } from "./conn.js";
import type { Channel } from "./hub.js";
import type { NodeInfo } from "./http.js";
import { FRIEND } from "./store.js";
import { directChannelId, messageJson, roomChannelId } from "./views.js";
import { isPlainObject, isUserId, isWellFormed, parseJson, shape } from "./validate.js";

// Realtime error codes of the Nakama protocol.
const UNRECOGNIZED = 1;
const BAD_INPUT = 3;
const FUNCTION_NOT_FOUND = 6;
const FUNCTION_EXCEPTION = 7;

export class SocketError extends ApiError {
  constructor(key: string, readonly realtime: number) {
    super(key);
  }
}

export interface SocketCall {
  group: Group;
  node: NodeInfo;
  conn: Conn;
  body: unknown;
}

export type SocketOp = (call: SocketCall) => object | undefined | Promise<object | undefined>;

// Realtime operations by envelope key; features add theirs here.
export const socketOps = new Map<string, SocketOp>();

const roomNameForm = /^[A-Za-z0-9._-]{1,64}$/;

// Runs the module's before-hook of a realtime message as Nakama's pipeline does: the hook gets
// the envelope and answers the one to go on with; a thrown {message, code} refuses the message
// with that text (code 7). Undefined when the module has no hook for it.
export function beforeRt(call: SocketCall, name: string, envelope: Record<string, unknown>): Record<string, unknown> | undefined {
  const runtime = call.group.runtime;
  const hook = runtime?.rtBefore(name);
  if (!runtime || !hook) return undefined;
  const node = call.node.name;
  const ctx = runtime.context(node, { userId: call.conn.userId, username: call.conn.username, sessionId: call.conn.id });
  let out: unknown;
  try {
    out = hook(ctx, runtime.logger, runtime.nk(node), envelope);
  } catch (err) {
    // A thrown Error is the module's fault; a thrown {message, code} is its answer.
    const e = err as { message?: unknown } | null;
    const custom = Object.prototype.toString.call(err) !== "[object Error]" && typeof e?.message === "string";
    if (custom && (e.message as string).length <= 200) throw new SocketError(e.message as string, FUNCTION_EXCEPTION);
    call.group.options.log(`error: module: before ${name}: ${describe(err)}`);
    throw new SocketError("service_unavailable", FUNCTION_EXCEPTION);
  }
  // A hook that answers nothing disables the message (Nakama then also closes the socket).
  if (!isPlainObject(out)) throw new SocketError("Requested resource was not found.", UNRECOGNIZED);
  return out;
}

// An ack as Nakama's hooks see it: JSON names in camelCase.
function camelAck(ack: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(ack)) out[k.replace(/_([a-z])/g, (_m, c: string) => c.toUpperCase())] = v;
  return out;
}

const channelKey = (node: string, channelId: string): string =>
  channelId.startsWith("4.") ? channelId : `${node}|${channelId}`;

function channelJson(channel: Channel) {
  return {
    ...(channel.roomName ? { room_name: channel.roomName } : {}),
    ...(channel.userIdOne ? { user_id_one: channel.userIdOne, user_id_two: channel.userIdTwo } : {}),
  };
}

// Direct-chat requests and messages to users who are not friends are what spam is made of.
function limitStranger(g: Group, from: string, to: string): void {
  if (g.store.edge(from, to) !== FRIEND && !g.strangers.take(from)) fail("rate_limited", 429);
}

// The text of a chat message is bounded by its UTF-8 bytes, the whole content (JSON escapes
// and other fields) by a separate, larger cap.
function readChatContent(g: Group, content: string): Record<string, unknown> {
  const l = g.options.limits;
  if (Buffer.byteLength(content) > l.chatContentBytes) fail("invalid_chat");
  const parsed = parseJson(content, "invalid_chat");
  if (!isPlainObject(parsed)) return fail("invalid_chat");
  const text = parsed.text;
  if (text !== undefined && (typeof text !== "string" || !isWellFormed(text) || Buffer.byteLength(text) > l.chatBytes)) {
    fail("invalid_chat");
  }
  return parsed;
}

socketOps.set("ping", () => ({ pong: {} }));

socketOps.set("status_follow", ({ group: g, conn, body }) => {
  const p = shape(body, { user_ids: "strings?", usernames: "strings?" });
  const ids = p.user_ids ?? [];
  const names = p.usernames ?? [];
  if (ids.length + names.length > 500 || !ids.every(isUserId)) fail("invalid_request");
  const all = new Set(ids);
  for (const u of g.store.usersByUsernames(names)) all.add(u.id);
  // Blocks hide presence: the hub skips users blocked either way.
  return { status: { presences: g.hub.follow(conn, [...all]) } };
});

socketOps.set("status_unfollow", ({ group: g, conn, body }) => {
  const p = shape(body, { user_ids: "strings" });
  g.hub.unfollow(conn, p.user_ids);
  return undefined;
});

socketOps.set("status_update", (call) => {
  const { group: g, conn, body } = call;
  const p = shape(body, { status: "string?" });
  if (p.status !== undefined && (Buffer.byteLength(p.status) > g.options.limits.statusBytes || !isWellFormed(p.status))) {
    fail("invalid_request");
  }
  // The module's hook sees the message first, as Nakama's realtime before-hooks do.
  const hooked = beforeRt(call, "StatusUpdate", { statusUpdate: p.status === undefined ? {} : { status: p.status } });
  const update = hooked ? hooked.statusUpdate : { status: p.status };
  const status = isPlainObject(update) ? update.status : undefined;
  g.hub.setStatus(conn, typeof status === "string" ? status : undefined);
  return undefined;
});

socketOps.set("channel_join", ({ group: g, node, conn, body }) => {
  const p = shape(body, { target: "string", type: "integer", persistence: "boolean?", hidden: "boolean?" });
  const hidden = p.hidden ?? false;
  const key = p.type === 1 ? channelKey(node.name, roomChannelId(p.target)) : directChannelId(conn.userId, p.target);
  if (!conn.channels.has(key) && conn.channels.size >= g.options.limits.channelsPerSocket) fail("channel_unavailable");
  g.allow("join", conn.userId, conn.id);
  let channel: Channel;
  if (p.type === 1) {
    if (!roomNameForm.test(p.target)) fail("invalid_request");
    const id = roomChannelId(p.target);
    // Room channels are node-wide and never kept, whatever the client asks.
    channel = g.hub.joinChannel(
      conn,
      { id, key: channelKey(node.name, id), type: 1, persistent: false, roomName: p.target },
      hidden,
    );
  } else if (p.type === 2) {
    if (!isUserId(p.target) || p.target === conn.userId) fail("invalid_request");
    const other = g.store.userById(p.target);
    if (!other) return fail("user_not_found");
    if (g.store.blockedBetween(conn.userId, other.id)) fail("channel_unavailable");
    const id = directChannelId(conn.userId, other.id);
    const [one, two] = id.split(".").slice(1, 3);
    const otherPresent = g.hub.userInChannel(other.id, id);
    if (!hidden && !otherPresent) limitStranger(g, conn.userId, other.id);
    channel = g.hub.joinChannel(
      conn,
      { id, key: id, type: 2, persistent: true, userIdOne: one, userIdTwo: two },
      hidden,
    );
    if (!hidden && !otherPresent) {
      g.hub.notify(other.id, {
        code: -1,
        subject: `${conn.username} wants to chat`,
        content: { username: conn.username },
        senderId: conn.userId,
        persistent: true,
      });
    }
  } else {
    return fail("channel_unavailable");
  }
  return {
    channel: {
      id: channel.id,
      presences: g.hub.visiblePresences(channel),
      self: conn.presence(),
      ...channelJson(channel),
    },
  };
});

socketOps.set("channel_leave", ({ group: g, node, conn, body }) => {
  const p = shape(body, { channel_id: "string" });
  g.hub.leaveChannel(conn, channelKey(node.name, p.channel_id));
  return undefined;
});

socketOps.set("channel_message_send", ({ group: g, node, conn, body }) => {
  const p = shape(body, { channel_id: "string", content: "string" });
  g.allow("chat", conn.userId, conn.id);
  // Checked for form and size; the text itself goes out as it came.
  readChatContent(g, p.content);
  const key = channelKey(node.name, p.channel_id);
  const channel = g.hub.channel(key);
  if (!channel || !channel.members.has(conn.id)) return fail("channel_unavailable");
  const other = channel.type === 2 ? (channel.userIdOne === conn.userId ? channel.userIdTwo! : channel.userIdOne!) : "";
  if (other && g.store.blockedBetween(conn.userId, other)) fail("channel_unavailable");
  if (other) limitStranger(g, conn.userId, other);

  const row = {
    seq: 0,
    id: randomUUID(),
    channel_id: channel.id,
    code: 0,
    sender_id: conn.userId,
    username: conn.username,
    content: p.content,
    create_time: Date.now(),
  };
  if (channel.persistent) g.store.addMessage(row);
  const where = { roomName: channel.roomName, one: channel.userIdOne, two: channel.userIdTwo };
  const message = messageJson(row, channel.persistent, where);
  g.hub.broadcast(channel, { channel_message: message });
  const { code: _code, content: _content, sender_id: _sender, ...ack } = message;
  // The module's after-hook (notice 101 to a direct chat's other user), as Nakama runs it:
  // after the message went out, with both envelopes; its failure changes nothing sent.
  const after = g.runtime?.rtAfter("ChannelMessageSend");
  if (g.runtime && after) {
    const runtime = g.runtime;
    const ctx = runtime.context(node.name, { userId: conn.userId, username: conn.username, sessionId: conn.id });
    try {
      after(ctx, runtime.logger, runtime.nk(node.name), { channelMessageAck: camelAck(ack) }, { channelMessageSend: { channelId: p.channel_id, content: p.content } });
    } catch (err) {
      g.options.log(`error: module: after ChannelMessageSend: ${describe(err)}`);
    }
  }
  return { channel_message_ack: ack };
});

socketOps.set("rpc", async ({ group: g, node, conn, body }) => {
  const p = shape(body, { id: "string", payload: "string?", http_key: "string?" });
  const handler = g.rpcs.get(p.id);
  if (!handler) throw new SocketError("not_found", FUNCTION_NOT_FOUND);
  g.allow("rpc", conn.userId, conn.id);
  const payload = p.payload ? parseJson(p.payload) : {};
  if (!isPlainObject(payload)) fail("invalid_request");
  const user = g.store.userById(conn.userId);
  if (!user) return fail("unauthorized", 401);
  try {
    const result = await handler({ group: g, node: node.name, user, tid: conn.tid, conn, payload });
    return { rpc: { id: p.id, payload: JSON.stringify(result ?? {}) } };
  } catch (err) {
    if (err instanceof ApiError && !(err instanceof SocketError)) throw new SocketError(err.key, FUNCTION_EXCEPTION);
    throw err;
  }
});

const reasons: Record<number, string> = { 401: "Unauthorized", 404: "Not Found", 503: "Service Unavailable" };

function reject(socket: Duplex, status: number, text: string): void {
  socket.end(
    `HTTP/1.1 ${status} ${reasons[status]}\r\n` +
      `Content-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`,
  );
}

export function attachRealtime(server: Server, group: Group, node: () => NodeInfo, log: (line: string) => void) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: group.options.limits.socketBytes });

  server.on("upgrade", (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    let url: URL;
    try {
      url = new URL(req.url ?? "/", "http://localhost");
    } catch {
      return reject(socket, 404, "Not found");
    }
    if (url.pathname !== "/ws") return reject(socket, 404, "Not found");
    // Under overload the sockets already open come first.
    if (group.load.overloaded) return reject(socket, 503, "service_unavailable");
    let auth;
    try {
      auth = group.authenticate(url.searchParams.get("token") ?? undefined);
    } catch {
      return reject(socket, 401, "Missing or invalid token");
    }
    const appearOnline = url.searchParams.get("status") === "true";
    wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = new Conn(
        auth.user.id,
        auth.user.username,
        node().name,
        auth.claims.tid,
        ws,
        appearOnline,
        group.options.limits.unsentBytes,
      );
      serve(ws, conn);
    });
  });

  function serve(ws: WebSocket, conn: Conn): void {
    let alive = true;
    ws.on("pong", () => (alive = true));
    // Protocol pings find sockets whose peer vanished without closing.
    const sweep = setInterval(() => {
      if (!alive) return ws.terminate();
      alive = false;
      ws.ping();
    }, 15_000);
    ws.on("close", () => {
      clearInterval(sweep);
      group.hub.remove(conn);
    });
    ws.on("error", () => ws.terminate());
    // No close frame: it would only queue behind the data the reader is not taking.
    conn.overflow = () => {
      group.hub.remove(conn);
      ws.terminate();
    };
    ws.on("message", (data: RawData, isBinary: boolean) => receive(conn, data, isBinary));
    group.hub.add(conn);
  }

  // Pings are answered on arrival, so that a busy service never looks dead to its clients;
  // everything else waits its turn in the queue, or is refused while the service is overloaded.
  function receive(conn: Conn, data: RawData, isBinary: boolean): void {
    let envelope: unknown;
    try {
      envelope = isBinary ? undefined : JSON.parse(data.toString());
    } catch {
      envelope = undefined;
    }
    if (isPlainObject(envelope) && isPlainObject(envelope.ping) && Object.keys(envelope).every((k) => k === "ping" || k === "cid")) {
      if (typeof envelope.cid === "string" && envelope.cid.length <= 32) conn.send({ cid: envelope.cid, pong: {} });
      return;
    }
    if (group.load.overloaded && isPlainObject(envelope) && typeof envelope.cid === "string" && envelope.cid.length <= 32) {
      conn.send({ cid: envelope.cid, error: { code: 0, message: "service_unavailable" } });
      return;
    }
    group.load.push(() => void handle(conn, envelope));
  }

  async function handle(conn: Conn, envelope: unknown): Promise<void> {
    if (conn.closed) return;
    if (!isPlainObject(envelope)) {
      conn.send({ error: { code: UNRECOGNIZED, message: "invalid_request" } });
      return;
    }
    const cid = envelope.cid;
    const keys = Object.keys(envelope).filter((k) => k !== "cid");
    const answer = (message: object) => {
      if (typeof cid === "string") conn.send({ cid, ...message });
    };
    if (cid !== undefined && (typeof cid !== "string" || cid.length > 32)) {
      conn.send({ error: { code: UNRECOGNIZED, message: "invalid_request" } });
      return;
    }
    if (keys.length !== 1) {
      answer({ error: { code: UNRECOGNIZED, message: "invalid_request" } });
      return;
    }
    const op = socketOps.get(keys[0]);
    if (!op) {
      answer({ error: { code: UNRECOGNIZED, message: "unknown_operation" } });
      return;
    }
    try {
      const result = await op({ group, node: node(), conn, body: envelope[keys[0]] });
      if (!conn.closed) answer(result ?? {});
    } catch (err) {
      if (err instanceof ApiError) {
        answer({ error: { code: err instanceof SocketError ? err.realtime : BAD_INPUT, message: err.key } });
      } else {
        log(`error: socket ${keys[0]}: ${describe(err)}`);
        answer({ error: { code: 0, message: "service_unavailable" } });
      }
    }
  }

  return wss;
}
