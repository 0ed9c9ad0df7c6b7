// The `social` store: friends and their presence, rooms of friends, room invitations, direct
// chats with unread counts, and the user's own presence status.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import type { ChannelMessage, Friend, Notification, Presence } from '@heroiclabs/nakama-js';
import { t } from './catalogue';
import { keyError } from './errors';
import { useSessionStore } from './session';
import { useToastStore } from '../app/toast';
import { logFailure } from '../app/failures';
import { useAttentionStore } from '../desktop/attention';

export type PresenceState = 'online' | 'room' | 'in_game' | 'offline';
export type Relation = 'mutual' | 'sent' | 'received' | 'blocked' | 'none';

export interface Invite {
  id: string;
  roomId: string;
  roomName: string;
  from: string;
  at: number;
}

export interface DirectLine {
  id: string;
  at: number;
  from: string;
  mine: boolean;
  text: string;
}

export interface DirectChat {
  channelId?: string;
  lines: DirectLine[];
}

/** A presence as the realtime protocol sends it: the client's type leaves out the status. */
type StatusPresence = Presence & { status?: string };

const FRIEND_LIMIT = 500;
const HISTORY_LIMIT = 50;
const POLL_MS = 30_000;
const RECHECK_MS = 3000;
const DIRECT = 2;
const RELATIONS: Relation[] = ['mutual', 'sent', 'received', 'blocked'];

const INVITE = 100;
const OFFLINE_MESSAGE = 101;
const CHAT_REQUEST = -1;
const FRIEND_REQUEST = -2;
const FRIEND_ACCEPTED = -3;

function parseObject(value: unknown): Record<string, unknown> {
  if (typeof value === 'object' && value !== null) return value as Record<string, unknown>;
  if (typeof value !== 'string' || !value) return {};
  try {
    const parsed: unknown = JSON.parse(value);
    return typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/** Presence and room from a published status text; anything unreadable is plain "online". */
export function readStatus(status: string | undefined): { state: PresenceState; room: string } {
  const s = parseObject(status ?? '');
  const state = s.state === 'room' || s.state === 'in_game' ? s.state : 'online';
  return { state, room: text(s.room) };
}

/** The user's own status: in game while the room's game starts or runs, else in a room, else online. */
export function ownStatus(roomId: string, phase: string | undefined): 'online' | 'room' | 'in_game' {
  if (!roomId) return 'online';
  return phase === 'playing' || phase === 'connecting' ? 'in_game' : 'room';
}

export const useSocialStore = defineStore('social', () => {
  const session = useSessionStore();
  const toast = useToastStore();

  const friends = ref<Friend[]>([]);
  const presence = ref<Record<string, PresenceState>>({});
  const rooms = ref<Record<string, string>>({});
  const invites = ref<Invite[]>([]);
  const directs = ref<Record<string, DirectChat>>({});
  const unread = ref<Record<string, number>>({});
  const activeChat = ref('');

  const sessions = new Map<string, Set<string>>();
  const learned = ref<Record<string, string>>({});
  const requested = new Set<string>();

  const byState = (state: number) => computed(() => friends.value.filter((f) => (f.state ?? 0) === state));
  const mutual = byState(0);
  const outgoing = byState(1);
  const incoming = byState(2);
  const blocked = byState(3);
  const blockedIds = computed(() => new Set(blocked.value.map((f) => f.user?.id ?? '').filter(Boolean)));

  const friendRooms = computed(() => {
    const out: Record<string, string[]> = {};
    for (const f of mutual.value) {
      const id = f.user?.id ?? '';
      const room = rooms.value[id];
      if (room) (out[room] ??= []).push(f.user?.username ?? '');
    }
    return out;
  });

  function relation(userId: string): Relation {
    const f = friends.value.find((x) => x.user?.id === userId);
    return f ? (RELATIONS[f.state ?? 0] ?? 'none') : 'none';
  }

  function nameOf(userId: string): string {
    const f = friends.value.find((x) => x.user?.id === userId);
    return f?.user?.username || learned.value[userId] || '';
  }

  const unreadChats = computed(() =>
    Object.entries(unread.value)
      .filter(([, n]) => n > 0)
      .map(([id, n]) => ({ id, n, name: nameOf(id) })),
  );
  const unreadTotal = computed(() => Object.values(unread.value).reduce((a, n) => a + n, 0));
  /** What waits for the user: room invites, incoming friend requests and unread messages. */
  const waiting = computed(() => invites.value.length + incoming.value.length + unreadTotal.value);

  const linked = () => session.config?.linked === true;

  function setPresence(userId: string, status: string | undefined): void {
    const { state, room } = readStatus(status);
    presence.value[userId] = state;
    if (room) rooms.value[userId] = room;
    else delete rooms.value[userId];
  }

  function goOffline(userId: string): void {
    sessions.delete(userId);
    presence.value[userId] = 'offline';
    delete rooms.value[userId];
  }

  function learn(userId: string, name: string): void {
    if (userId && name) learned.value[userId] = name;
  }

  async function load(): Promise<void> {
    const list = await session.call((c, s) => c.listFriends(s, undefined, FRIEND_LIMIT));
    friends.value = list.friends ?? [];
    await session.loadConfig();
    for (const f of friends.value) {
      const id = f.user?.id;
      if (!id) continue;
      if (linked() && (f.state ?? 0) === 0 && presence.value[id]) continue;
      presence.value[id] = f.user?.online ? 'online' : 'offline';
      delete rooms.value[id];
    }
    const ids = mutualIds();
    const sock = session.socket;
    if (ids.length && sock) {
      const status = await sock.followUsers(ids);
      for (const id of ids) sessions.delete(id);
      for (const p of (status.presences ?? []) as StatusPresence[]) {
        addSession(p);
        setPresence(p.user_id, p.status);
      }
    }
    void poll();
  }

  function mutualIds(): string[] {
    return mutual.value.map((f) => f.user?.id ?? '').filter(Boolean);
  }

  function addSession(p: Presence): void {
    const set = sessions.get(p.user_id) ?? new Set<string>();
    set.add(p.session_id);
    sessions.set(p.user_id, set);
  }

  async function poll(): Promise<void> {
    const ids = mutualIds();
    if (!ids.length || !session.signedIn || !linked()) return;
    try {
      const answer = await session.rpc<{ players?: { user: string; status?: string }[] }>('lobby.presence', {
        user_ids: ids,
      });
      const listed = new Map((answer.players ?? []).map((p) => [p.user, p.status]));
      for (const id of ids) {
        if (listed.has(id)) setPresence(id, listed.get(id));
        else goOffline(id);
      }
    } catch {
      // The next poll tries again.
    }
  }

  let recheck: ReturnType<typeof setTimeout> | null = null;

  function onStatus(ev: { joins?: StatusPresence[]; leaves?: StatusPresence[] }): void {
    const left = new Set<string>();
    for (const p of ev.leaves ?? []) {
      sessions.get(p.user_id)?.delete(p.session_id);
      left.add(p.user_id);
    }
    for (const p of ev.joins ?? []) {
      addSession(p);
      setPresence(p.user_id, p.status);
    }
    for (const id of left) {
      if (sessions.get(id)?.size) continue;
      if (!linked()) {
        goOffline(id);
      } else if (recheck === null) {
        // Another node may still hold the user: ask the service rather than trust one leave.
        recheck = setTimeout(() => {
          recheck = null;
          void poll();
        }, RECHECK_MS);
      }
    }
  }

  function line(m: ChannelMessage): DirectLine {
    const at = Date.parse(m.create_time ?? '');
    return {
      id: m.message_id ?? '',
      at: Number.isFinite(at) ? at : Date.now(),
      from: m.username ?? '',
      mine: m.sender_id === session.userId,
      text: text(parseObject(m.content).text),
    };
  }

  function chat(userId: string): DirectChat {
    return (directs.value[userId] ??= { lines: [] });
  }

  async function join(userId: string, hidden: boolean): Promise<string> {
    const sock = await session.requireSocket();
    const channel = await sock.joinChat(userId, DIRECT, true, hidden);
    chat(userId).channelId = channel.id;
    return channel.id;
  }

  async function openDirect(userId: string): Promise<string> {
    const id = await join(userId, false);
    unread.value[userId] = 0;
    requested.delete(userId);
    const history = await session.call((c, s) => c.listChannelMessages(s, id, HISTORY_LIMIT, false));
    chat(userId).lines = (history.messages ?? []).map(line).reverse();
    return id;
  }

  async function joinQuietly(userId: string): Promise<void> {
    if (directs.value[userId]?.channelId) return;
    await join(userId, true);
  }

  async function sendDirect(userId: string, message: string): Promise<void> {
    const id = directs.value[userId]?.channelId || (await openDirect(userId));
    const sock = await session.requireSocket();
    await sock.writeChatMessage(id, { text: message });
  }

  function count(userId: string, name: string, message: string): void {
    learn(userId, name);
    if (activeChat.value === userId || blockedIds.value.has(userId)) return;
    const n = unread.value[userId] ?? 0;
    if (requested.delete(userId)) unread.value[userId] = Math.max(1, n);
    else unread.value[userId] = n + 1;
    const from = name || nameOf(userId);
    toast.show(t('friends.newMessage', { from, text: message }), 'info');
    useAttentionStore().alert(t('friends.newMessageFrom', { from }), message);
  }

  function onChannelMessage(m: ChannelMessage): void {
    const me = session.userId;
    const sender = m.sender_id ?? '';
    const name = m.username ?? '';
    const held = Object.values(directs.value).find((c) => c.channelId && c.channelId === m.channel_id);
    if (held) {
      if (sender !== me && blockedIds.value.has(sender)) return;
      const l = line(m);
      held.lines.push(l);
      if (sender !== me) count(sender, name, l.text);
      return;
    }
    if ((m.code ?? 0) === 0 && m.user_id_one && m.user_id_two && sender && sender !== me) {
      count(sender, name, line(m).text);
    }
  }

  function onNotification(n: Notification): void {
    const content = parseObject(n.content);
    const sender = n.sender_id ?? '';
    const blockedSender = sender !== '' && blockedIds.value.has(sender);
    switch (n.code) {
      case INVITE: {
        if (blockedSender) return;
        const invite: Invite = {
          id: n.id ?? '',
          roomId: text(content.room_id),
          roomName: text(content.room_name),
          from: text(content.from),
          at: Date.now(),
        };
        invites.value = [
          invite,
          ...invites.value.filter((i) => !(i.roomId === invite.roomId && i.from === invite.from)),
        ];
        const message = t('friends.inviteFrom', { from: invite.from, room: invite.roomName });
        toast.show(message, 'info');
        useAttentionStore().alert(t('friends.invites'), message);
        return;
      }
      case FRIEND_REQUEST:
      case FRIEND_ACCEPTED: {
        const name = text(content.username);
        if (name) {
          if (n.code === FRIEND_REQUEST) toast.show(t('friends.requestFrom', { name }), 'info');
          else toast.show(t('friends.acceptedBy', { name }), 'success');
        }
        load().catch(logFailure('loading friends'));
        return;
      }
      case OFFLINE_MESSAGE:
        if (sender) count(sender, text(content.username), text(content.text));
        return;
      case CHAT_REQUEST:
        if (!sender || sender === activeChat.value || blockedSender) return;
        requested.add(sender);
        learn(sender, text(content.username));
        unread.value[sender] = Math.max(1, unread.value[sender] ?? 0);
        joinQuietly(sender).catch(logFailure('joining a direct chat'));
        return;
    }
  }

  function onConnected(): void {
    load().catch(logFailure('loading friends'));
    for (const [userId, c] of Object.entries(directs.value)) {
      delete c.channelId;
      joinQuietly(userId).catch(logFailure('joining a direct chat'));
    }
  }

  async function add(name: string): Promise<void> {
    const found = await session.call((c, s) => c.getUsers(s, undefined, [name]));
    const user = found.users?.[0];
    if (!user?.id) throw keyError('user_not_found');
    if (user.id === session.userId) throw keyError('friend_self');
    await addById(user.id);
  }

  async function addById(userId: string): Promise<void> {
    await session.call((c, s) => c.addFriends(s, [userId]));
    await load();
  }

  async function remove(userId: string): Promise<void> {
    await session.call((c, s) => c.deleteFriends(s, [userId]));
    await load();
  }

  async function block(userId: string): Promise<void> {
    await session.call((c, s) => c.blockFriends(s, [userId]));
    await load();
  }

  async function invite(userId: string, roomId: string): Promise<void> {
    await session.rpc('room.invite', { user_id: userId, room_id: roomId });
  }

  async function setStatus(state: 'online' | 'room' | 'in_game', room = ''): Promise<void> {
    const sock = session.socket;
    if (!sock) return;
    try {
      await sock.updateStatus(JSON.stringify(room ? { state, room } : { state }));
    } catch {
      // The next change publishes again.
    }
  }

  function dismissInvite(id: string): void {
    invites.value = invites.value.filter((i) => i.id !== id);
  }

  const unsubscribe = [
    session.on<{ joins?: StatusPresence[]; leaves?: StatusPresence[] }>('statuspresence', onStatus),
    session.on<ChannelMessage>('channelmessage', onChannelMessage),
    session.on<Notification>('notification', onNotification),
    session.on('connected', onConnected),
  ];
  const poller = setInterval(() => void poll(), POLL_MS);
  if (session.socket) onConnected();

  /** Ends the subscriptions and timers (tests that make many stores call it). */
  function dispose(): void {
    for (const off of unsubscribe) off();
    clearInterval(poller);
    if (recheck !== null) clearTimeout(recheck);
  }

  return {
    friends,
    presence,
    rooms,
    invites,
    directs,
    unread,
    activeChat,
    mutual,
    incoming,
    outgoing,
    blocked,
    blockedIds,
    friendRooms,
    unreadChats,
    unreadTotal,
    waiting,
    relation,
    nameOf,
    load,
    add,
    addById,
    accept: addById,
    remove,
    block,
    invite,
    setStatus,
    openDirect,
    sendDirect,
    dismissInvite,
    dispose,
  };
});
