// The `lobby` store: the open rooms of the node in use, kept current from the service's room
// stream while a screen watches, filtered and ordered for display; the public statistics; and
// the node-wide lobby chat.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch as watchValue } from 'vue';
import type { Channel, ChannelMessage, StreamData } from '@heroiclabs/nakama-js';
import { locale } from './catalogue';
import { isHttpAnswer } from './errors';
import { readItem, writeItem } from './storage';
import { useNodeStore, useSessionStore } from './session';
import { logFailure } from '../app/failures';

export const LOBBY_FILTERS_KEY = 'kest.lobby.filters';

const LABEL_VERSION = 1;
const ROOM_LIMIT = 500;
const LISTING_LIMIT = 100;
const CHAT_KEEP = 200;
const STREAM_MODE = 100;
const STREAM_LABEL = 'lobby.rooms';
const ROOM_CHANNEL = 1;
// Nakama batches label changes into its match listing (every second by default), so a listing
// can be older than stream updates that came shortly before it was asked for.
const LISTING_LAG_MS = 2000;
const RECENT_KEEP = 1000;
// Room changes one stream line may carry (the service sends at most 500).
const LINE_ROOMS = 1000;

export interface RoomEntry {
  id: string;
  size: number;
  v: number;
  name: string;
  host: string;
  map: string;
  map_name: string;
  players: number;
  max: number;
  phase: string;
  mode: string;
  game_mode: string | number;
  locked: boolean;
  build: string;
}

export interface LobbyStats {
  online?: number;
  in_game?: number;
  registered?: number;
  games_24h?: number;
  announcement?: string;
}

export interface LobbyLine {
  id: string;
  at: number;
  userId: string;
  name: string;
  text: string;
}

interface Filters {
  build: string;
  mode: string;
  state: string;
  map: string;
}

function parsed(value: unknown): Record<string, unknown> | null {
  if (typeof value === 'object' && value !== null) return value as Record<string, unknown>;
  if (typeof value !== 'string') return null;
  try {
    const v: unknown = JSON.parse(value);
    return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

/** A room entry from a match label; nothing unless the label is a version-1 object. */
export function roomEntry(id: string, label: unknown, size = 0): RoomEntry | null {
  const l = parsed(label);
  if (!l || l.v !== LABEL_VERSION || !id) return null;
  return {
    id,
    size,
    v: LABEL_VERSION,
    name: str(l.name),
    host: str(l.host),
    map: str(l.map),
    map_name: str(l.map_name),
    players: num(l.players),
    max: num(l.max),
    phase: str(l.phase),
    mode: str(l.mode),
    game_mode: typeof l.game_mode === 'number' ? l.game_mode : str(l.game_mode),
    locked: l.locked === true,
    build: str(l.build),
  };
}

export const isFull = (r: RoomEntry) => r.players >= r.max;

function rank(r: RoomEntry): number {
  if (r.phase !== 'open' || r.mode === 'ranked') return 3;
  if (isFull(r)) return 2;
  return r.locked ? 1 : 0;
}

/** Joinable rooms first, then fuller rooms, then by name in the locale's collation. */
export function orderRooms(list: RoomEntry[], collation: string): RoomEntry[] {
  return [...list].sort(
    (a, b) => rank(a) - rank(b) || b.players - a.players || a.name.localeCompare(b.name, collation),
  );
}

function passes(r: RoomEntry, f: Filters): boolean {
  return (
    (!f.build || r.build === f.build) &&
    (!f.mode || r.mode === f.mode) &&
    (!f.state || r.phase === f.state) &&
    (!f.map || r.map === f.map)
  );
}

function savedFilters(): Record<string, unknown> {
  return parsed(readItem('local', LOBBY_FILTERS_KEY)) ?? {};
}

export const useLobbyStore = defineStore('lobby', () => {
  const session = useSessionStore();
  const nodeStore = useNodeStore();
  const saved = savedFilters();

  const rooms = ref<RoomEntry[]>([]);
  const loading = ref(false);
  const loaded = ref(false);
  const error = ref<'' | 'rooms_unavailable'>('');
  const mode = ref(typeof saved.mode === 'string' ? saved.mode : 'all');
  const state = ref(typeof saved.state === 'string' ? saved.state : 'all');
  const hideFull = ref(saved.hideFull === true);
  const hideLocked = ref(saved.hideLocked === true);
  const map = ref('');
  const search = ref('');
  const build = ref('');
  const stats = ref<LobbyStats>({});
  const chat = ref<LobbyLine[]>([]);
  const channel = shallowRef<Channel | null>(null);
  const watching = ref(false);

  let watchWanted = false;
  let chatWanted = '';
  let fetching = false;
  /** Stream updates by arrival, kept a while to be laid over a listing that may predate them. */
  let recent: { at: number; update: Record<string, unknown> }[] = [];
  /** While a listing is on its way: the oldest arrival still laid over it. */
  let listingSince: number | null = null;
  let refreshes = 0;

  watchValue([mode, state, hideFull, hideLocked], () => {
    writeItem(
      'local',
      LOBBY_FILTERS_KEY,
      JSON.stringify({ mode: mode.value, state: state.value, hideFull: hideFull.value, hideLocked: hideLocked.value }),
    );
  });

  const filters = (): Filters => ({
    build: build.value,
    mode: mode.value === 'all' ? '' : mode.value,
    state: state.value === 'all' ? '' : state.value,
    map: map.value,
  });

  const visible = computed(() => {
    const needle = search.value.trim().toLowerCase();
    return rooms.value.filter((r) => {
      if (needle && ![r.name, r.map_name, r.host].some((x) => x.toLowerCase().includes(needle))) return false;
      if (hideFull.value && isFull(r) && r.phase === 'open') return false;
      return !(hideLocked.value && r.locked);
    });
  });

  const maps = computed(() => {
    const seen = new Map<string, string>();
    for (const r of rooms.value) if (r.map && !seen.has(r.map)) seen.set(r.map, r.map_name);
    return [...seen].map(([sha, name]) => ({ sha, name }));
  });

  async function fetchRooms(f: Filters): Promise<RoomEntry[]> {
    try {
      const answer = await session.rpc<{ rooms?: { id: string; label: unknown }[] }>('lobby.rooms', {
        ...f,
        limit: ROOM_LIMIT,
      });
      return (answer.rooms ?? []).flatMap((r) => roomEntry(r.id, r.label) ?? []);
    } catch (failure) {
      if (!isHttpAnswer(failure) || failure.status !== 404) throw failure;
    }
    // A service without the procedure: its match listing, filtered by label fields.
    const query = [
      f.build && `+label.build:${f.build}`,
      f.mode && `+label.mode:${f.mode}`,
      f.state && `+label.phase:${f.state}`,
      f.map && `+label.map:${f.map}`,
    ]
      .filter(Boolean)
      .join(' ');
    const listing = await session.call((c, s) =>
      c.listMatches(s, LISTING_LIMIT, true, undefined, 0, 100, query || undefined),
    );
    return (listing.matches ?? []).flatMap((m) => roomEntry(m.match_id ?? '', m.label, m.size ?? 0) ?? []);
  }

  // Each room ends at its last update; the list is ordered once.
  function apply(updates: Record<string, unknown>[]): void {
    if (!updates.length) return;
    const byId = new Map(rooms.value.map((r) => [r.id, r]));
    const f = filters();
    for (const update of updates) {
      const id = str(update.id);
      const entry = update.closed ? null : roomEntry(id, update.label);
      if (entry && passes(entry, f)) byId.set(id, entry);
      else byId.delete(id);
    }
    rooms.value = orderRooms([...byId.values()], locale.value);
  }

  async function refresh(): Promise<void> {
    if (!session.signedIn) return;
    const mine = ++refreshes;
    const since = Date.now() - LISTING_LAG_MS;
    loading.value = true;
    fetching = true;
    listingSince = since;
    try {
      const fetched = await fetchRooms(filters());
      if (mine !== refreshes) return;
      rooms.value = orderRooms(fetched, locale.value);
      error.value = '';
    } catch {
      if (mine === refreshes) error.value = 'rooms_unavailable';
    } finally {
      if (mine === refreshes) {
        // Updates that came while the list was on its way, or shortly before, are as new as it
        // or newer: each room ends at its latest update (the kept list too, on a failure).
        apply(recent.filter((r) => r.at >= since).map((r) => r.update));
        fetching = false;
        listingSince = null;
        loading.value = false;
        loaded.value = true;
      }
    }
  }

  function remember(updates: Record<string, unknown>[]): void {
    const now = Date.now();
    const keepFrom = Math.min(now - LISTING_LAG_MS, listingSince ?? now);
    recent = [...recent.filter((r) => r.at >= keepFrom), ...updates.map((update) => ({ at: now, update }))].slice(-RECENT_KEEP);
  }

  // A line is the service's changes of the last second, {rooms: [...]}, or one room's change (an
  // older service).
  function onStream(d: StreamData): void {
    if (d.stream?.mode !== STREAM_MODE || d.stream.label !== STREAM_LABEL) return;
    const line = parsed(d.data);
    if (!line) return;
    const words = Array.isArray(line.rooms) ? (line.rooms as unknown[]).slice(0, LINE_ROOMS) : [line];
    const updates = words.flatMap((w) => {
      const update = parsed(w);
      return update && typeof update.id === 'string' && update.id ? [update] : [];
    });
    remember(updates);
    if (!fetching) apply(updates);
  }

  const subscriptions: (() => void)[] = [];
  let streamSubscribed = false;

  async function watch(): Promise<void> {
    watchWanted = true;
    if (!streamSubscribed) {
      streamSubscribed = true;
      subscriptions.push(session.on<StreamData>('streamdata', onStream));
    }
    try {
      const sock = await session.requireSocket();
      await sock.rpc('lobby.watch', '{"watch":true}');
      watching.value = true;
    } catch {
      watching.value = false;
    }
  }

  async function unwatch(): Promise<void> {
    watchWanted = false;
    const sock = session.socket;
    // The socket may be closing: the service forgets its watchers with it.
    if (watching.value && sock) await sock.rpc('lobby.watch', '{"watch":false}').catch(() => undefined);
    watching.value = false;
  }

  async function loadStats(): Promise<void> {
    try {
      stats.value = await nodeStore.kest.stats<LobbyStats>();
    } catch {
      // The previous figures stay.
    }
  }

  function onChat(m: ChannelMessage): void {
    if (!channel.value || m.channel_id !== channel.value.id) return;
    const at = Date.parse(m.create_time ?? '');
    const content = parsed(m.content) ?? {};
    const line: LobbyLine = {
      id: m.message_id ?? '',
      at: Number.isFinite(at) ? at : Date.now(),
      userId: m.sender_id ?? '',
      name: m.username ?? '',
      text: str(content.text),
    };
    chat.value = [...chat.value, line].slice(-CHAT_KEEP);
  }

  let chatSubscribed = false;

  async function joinChat(name = 'lobby.global'): Promise<void> {
    chatWanted = name;
    if (!chatSubscribed) {
      chatSubscribed = true;
      subscriptions.push(session.on<ChannelMessage>('channelmessage', onChat));
    }
    const sock = await session.requireSocket();
    channel.value = await sock.joinChat(name, ROOM_CHANNEL, false, false);
  }

  async function sendChat(text: string): Promise<void> {
    if (!channel.value) await joinChat(chatWanted || undefined);
    const sock = await session.requireSocket();
    await sock.writeChatMessage(channel.value!.id, { text });
  }

  async function leaveChat(): Promise<void> {
    chatWanted = '';
    const ch = channel.value;
    const sock = session.socket;
    channel.value = null;
    // The socket may be closing: the service drops its chat members with it.
    if (ch && sock) await sock.leaveChat(ch.id).catch(() => undefined);
  }

  const offConnected = session.on('connected', () => {
    channel.value = null;
    if (chatWanted) joinChat(chatWanted).catch(logFailure('joining the lobby chat again'));
    if (watchWanted) void watch().then(refresh);
  });

  function dispose(): void {
    offConnected();
    for (const off of subscriptions) off();
  }

  return {
    rooms,
    visible,
    maps,
    loading,
    loaded,
    error,
    mode,
    state,
    hideFull,
    hideLocked,
    map,
    search,
    build,
    stats,
    chat,
    channel,
    watching,
    refresh,
    watch,
    unwatch,
    loadStats,
    joinChat,
    sendChat,
    leaveChat,
    dispose,
  };
});
