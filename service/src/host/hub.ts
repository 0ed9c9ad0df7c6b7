import { randomUUID } from "node:crypto";
import type { Store, NotificationRow } from "./store.js";
import { rfc3339 } from "./views.js";
import type { Limits } from "./limits.js";
import { REVOKED_CODE, REVOKED_REASON, TAKEOVER_REASON } from "../wire.js";
import type { Conn, Presence, StreamId } from "./conn.js";

const FRAME_BYTES = 64 * 1024; // a backlog frame's notifications, before the envelope
const FANOUT_SLICE_MS = 4; // the longest the fan-out holds the event loop at a time

export interface Channel {
  id: string;
  key: string;
  type: 1 | 2;
  persistent: boolean;
  roomName?: string;
  userIdOne?: string;
  userIdTwo?: string;
  members: Map<string, { conn: Conn; hidden: boolean }>;
}

export interface Notice {
  code: number;
  subject: string;
  content: object;
  senderId?: string;
  persistent: boolean;
}

export const notificationJson = (n: NotificationRow, persistent: boolean) => ({
  id: n.id,
  subject: n.subject,
  content: n.content,
  code: n.code,
  ...(n.sender_id ? { sender_id: n.sender_id } : {}),
  create_time: rfc3339(n.create_time),
  persistent,
});

// The realtime state of one group of linked nodes (or of one node alone): who is connected,
// who follows whom, channel and stream members. Everything here ends with the process.
export class Hub {
  private readonly byUser = new Map<string, Set<Conn>>();
  private readonly followers = new Map<string, Set<Conn>>();
  private readonly channels = new Map<string, Channel>();
  private readonly streams = new Map<string, Set<Conn>>();
  // Sockets holding stream lines, in the order they began to wait.
  private readonly fanout = new Set<Conn>();
  private draining = false;
  // Told of every socket that goes away, after the hub forgot it.
  readonly onRemove: ((conn: Conn) => void)[] = [];

  constructor(
    private readonly store: Store,
    private readonly limits: Limits,
  ) {}

  // ---- connections

  add(conn: Conn): void {
    // One socket per user: an older one is told and closed before the new one is announced.
    for (const old of [...(this.byUser.get(conn.userId) ?? [])]) {
      old.send({
        notifications: {
          notifications: [
            notificationJson(
              {
                id: randomUUID(),
                user_id: old.userId,
                code: -7,
                subject: "Another device is active",
                content: "{}",
                sender_id: null,
                create_time: Date.now(),
              },
              false,
            ),
          ],
        },
      });
      this.remove(old);
      old.close(1000, TAKEOVER_REASON);
    }
    let set = this.byUser.get(conn.userId);
    if (!set) this.byUser.set(conn.userId, (set = new Set()));
    set.add(conn);
    if (conn.visible) this.statusEvent(conn.userId, [conn.presence(true)], []);
    // The kept backlog in small frames: a count and a size per frame.
    let page: object[] = [];
    let bytes = 0;
    const flush = () => {
      if (page.length > 0) conn.send({ notifications: { notifications: page } });
      page = [];
      bytes = 0;
    };
    for (const row of this.store.takePendingNotifications(conn.userId)) {
      const n = notificationJson(row, true);
      const size = JSON.stringify(n).length;
      if (page.length >= this.limits.notificationsPerFrame || bytes + size > FRAME_BYTES) flush();
      page.push(n);
      bytes += size;
    }
    flush();
  }

  remove(conn: Conn): void {
    if (conn.closed) return;
    conn.closed = true;
    const set = this.byUser.get(conn.userId);
    set?.delete(conn);
    if (set?.size === 0) this.byUser.delete(conn.userId);
    if (conn.visible) this.statusEvent(conn.userId, [], [conn.presence(true)]);
    for (const target of conn.follows) this.followers.get(target)?.delete(conn);
    for (const key of [...conn.channels]) this.leaveChannel(conn, key);
    for (const key of conn.streams) this.streams.get(key)?.delete(conn);
    this.fanout.delete(conn);
    for (const listener of this.onRemove) listener(conn);
  }

  // A socket by its session id; a walk over every socket, for rare calls.
  connById(sessionId: string): Conn | undefined {
    for (const set of this.byUser.values()) for (const c of set) if (String(c.id) === sessionId) return c;
    return undefined;
  }

  connsOf(userId: string): Conn[] {
    return [...(this.byUser.get(userId) ?? [])];
  }

  isOnline(userId: string): boolean {
    return this.connsOf(userId).some((c) => c.visible);
  }

  // Closes the user's sockets, but those of the sign-in `keep`.
  closeUser(userId: string, code: number, reason: string, keep?: string): void {
    for (const conn of this.connsOf(userId)) {
      if (conn.tid === keep) continue;
      this.remove(conn);
      conn.close(code, reason);
    }
  }

  // Closes the sockets opened with one sign-in, as its revocation.
  closeSession(userId: string, tid: string): void {
    for (const conn of this.connsOf(userId)) {
      if (conn.tid !== tid) continue;
      this.remove(conn);
      conn.close(REVOKED_CODE, REVOKED_REASON);
    }
  }

  closeAll(code: number, reason: string): void {
    for (const set of [...this.byUser.values()]) {
      for (const conn of [...set]) {
        this.remove(conn);
        conn.close(code, reason);
      }
    }
  }

  renamed(userId: string, username: string): void {
    for (const conn of this.connsOf(userId)) conn.username = username;
  }


  // Visible presences with their status, for the presence poll of linked nodes.
  statuses(userIds: string[]): { user: string; status: string }[] {
    const out: { user: string; status: string }[] = [];
    for (const id of userIds) {
      const conn = this.connsOf(id).find((c) => c.visible);
      if (conn) out.push({ user: id, status: conn.status ?? "" });
    }
    return out;
  }

  // ---- status

  follow(conn: Conn, userIds: string[]): Presence[] {
    const presences: Presence[] = [];
    for (const id of userIds) {
      // A block on either side hides presence, and with it the room in the status.
      if (id === conn.userId || this.store.blockedBetween(conn.userId, id)) continue;
      conn.follows.add(id);
      let set = this.followers.get(id);
      if (!set) this.followers.set(id, (set = new Set()));
      set.add(conn);
      for (const c of this.connsOf(id)) if (c.visible) presences.push(c.presence(true));
    }
    return presences;
  }

  unfollow(conn: Conn, userIds: string[]): void {
    for (const id of userIds) {
      conn.follows.delete(id);
      this.followers.get(id)?.delete(conn);
    }
  }

  // After a block: neither side follows the other any more.
  stopFollowing(a: string, b: string): void {
    for (const conn of this.connsOf(a)) this.unfollow(conn, [b]);
    for (const conn of this.connsOf(b)) this.unfollow(conn, [a]);
  }

  setStatus(conn: Conn, status: string | undefined): void {
    const before = conn.visible ? conn.presence(true) : undefined;
    conn.visible = status !== undefined;
    conn.status = status;
    const after = conn.visible ? conn.presence(true) : undefined;
    this.statusEvent(conn.userId, after ? [after] : [], before ? [before] : []);
  }

  private statusEvent(userId: string, joins: Presence[], leaves: Presence[]): void {
    if (joins.length === 0 && leaves.length === 0) return;
    const event = { status_presence_event: { ...(joins.length ? { joins } : {}), ...(leaves.length ? { leaves } : {}) } };
    const text = JSON.stringify(event);
    for (const follower of this.followers.get(userId) ?? []) follower.sendText(text);
  }

  // ---- channels

  channel(key: string): Channel | undefined {
    return this.channels.get(key);
  }

  joinChannel(conn: Conn, template: Omit<Channel, "members">, hidden: boolean): Channel {
    let channel = this.channels.get(template.key);
    if (!channel) this.channels.set(template.key, (channel = { ...template, members: new Map() }));
    const wasMember = channel.members.get(conn.id);
    channel.members.set(conn.id, { conn, hidden });
    conn.channels.add(channel.key);
    if (!hidden && !wasMember) this.channelEvent(channel, conn, { joins: [conn.presence()] });
    return channel;
  }

  leaveChannel(conn: Conn, key: string): void {
    const channel = this.channels.get(key);
    conn.channels.delete(key);
    if (!channel) return;
    const member = channel.members.get(conn.id);
    channel.members.delete(conn.id);
    if (member && !member.hidden) this.channelEvent(channel, conn, { leaves: [conn.presence()] });
    if (channel.members.size === 0) this.channels.delete(key);
  }

  userInChannel(userId: string, key: string): boolean {
    const channel = this.channels.get(key);
    if (!channel) return false;
    for (const { conn } of channel.members.values()) if (conn.userId === userId) return true;
    return false;
  }

  visiblePresences(channel: Channel): Presence[] {
    return [...channel.members.values()].filter((m) => !m.hidden).map((m) => m.conn.presence());
  }

  broadcast(channel: Channel, message: object): void {
    const text = JSON.stringify(message);
    for (const { conn } of channel.members.values()) conn.sendText(text);
  }

  private channelEvent(channel: Channel, except: Conn, change: { joins?: Presence[]; leaves?: Presence[] }): void {
    const event = {
      channel_presence_event: {
        channel_id: channel.id,
        ...change,
        ...(channel.roomName ? { room_name: channel.roomName } : {}),
        ...(channel.userIdOne ? { user_id_one: channel.userIdOne, user_id_two: channel.userIdTwo } : {}),
      },
    };
    for (const { conn } of channel.members.values()) if (conn !== except) conn.send(event);
  }

  // ---- streams (node-scoped: rooms of the lobby list live on one node)

  private streamKey(node: string, s: StreamId): string {
    return JSON.stringify([node, s.mode, s.subject ?? "", s.subcontext ?? "", s.label ?? ""]);
  }

  joinStream(conn: Conn, s: StreamId): void {
    const key = this.streamKey(conn.node, s);
    let set = this.streams.get(key);
    if (!set) this.streams.set(key, (set = new Set()));
    set.add(conn);
    conn.streams.add(key);
  }

  leaveStream(conn: Conn, s: StreamId): void {
    const key = this.streamKey(conn.node, s);
    this.streams.get(key)?.delete(conn);
    conn.streams.delete(key);
  }

  // Members of a stream on every node.
  streamCount(s: StreamId): number {
    let n = 0;
    for (const node of new Set([...this.streams.keys()].map((key) => JSON.parse(key)[0] as string))) {
      n += this.streams.get(this.streamKey(node, s))?.size ?? 0;
    }
    return n;
  }

  // `key` names what the line is about, where a newer line about it makes an unsent one moot.
  sendStream(node: string, s: StreamId, data: string, sender?: Presence, key?: string): number {
    const members = this.streams.get(this.streamKey(node, s));
    if (!members) return 0;
    const message = {
      stream_data: {
        stream: { mode: s.mode, subject: s.subject ?? "", subcontext: s.subcontext ?? "", label: s.label ?? "" },
        ...(sender ? { sender } : {}),
        data,
        reliable: true,
      },
    };
    const text = Buffer.from(JSON.stringify(message));
    for (const conn of members) if (conn.hold(text, key)) this.fanout.add(conn);
    if (!this.draining && this.fanout.size > 0) {
      this.draining = true;
      setImmediate(this.drain);
    }
    return members.size;
  }

  // A stream of a thousand watchers is written a slice at a time between other work: the lines
  // go out as fast as the machine can, but a burst of them never holds the event loop long
  // enough to stall the answers to everyone else (or to trip the overload guard).
  private readonly drain = (): void => {
    const end = performance.now() + FANOUT_SLICE_MS;
    for (const conn of this.fanout) {
      this.fanout.delete(conn);
      conn.sendLater();
      if (performance.now() >= end) break;
    }
    if (this.fanout.size > 0) setImmediate(this.drain);
    else this.draining = false;
  };

  // ---- notifications: live when connected, otherwise kept for the next connection

  notify(userId: string, notice: Notice): void {
    const row: NotificationRow = {
      id: randomUUID(),
      user_id: userId,
      code: notice.code,
      subject: notice.subject,
      content: JSON.stringify(notice.content),
      sender_id: notice.senderId ?? null,
      create_time: Date.now(),
    };
    const conns = this.connsOf(userId);
    if (notice.persistent) this.store.addNotification(row, conns.length > 0, this.limits.notificationsKept);
    const message = { notifications: { notifications: [notificationJson(row, notice.persistent)] } };
    for (const conn of conns) conn.send(message);
  }
}
