// The `room` store: the one room the user is in, its latest state and chat, entering, leaving
// and rejoining it, what blocks the start, and handing a starting game to the game session. The
// messages' codec (roomWire), the requests a newer state confirms (roomRequests) and what the room
// is told of the user's map and files (roomReports) are modules of their own.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import type { MatchData } from '@heroiclabs/nakama-js';
import { t } from './catalogue';
import { errorKey, isErrorKey, keyError } from './errors';
import { nodeOfMatch } from './nodes';
import { readItem, removeItem, writeItem } from './storage';
import { useNodeStore, useSessionStore } from './session';
import { roomReports } from './roomReports';
import { roomRequests, seatRequests } from './roomRequests';
import { Op, startBlockers, type ChatEntry, type GameEndedPayload, type RoomState } from './roomState';
import { decode, matchBytes } from './roomWire';
import { logFailure } from '../app/failures';
import { useAttentionStore } from '../desktop/attention';
import { useGameStore } from '../game/game';
import { useLastGameStore } from '../game/lastGame';

export * from './roomState';

export const ROOM_KEY = 'kest.room';

const CHAT_KEEP = 200;
const START_MS = 10_000;
const REJOIN_TRIES = 4;
const REJOIN_GAP_MS = 2000;
const REJOIN_RETRIED = new Set([
  'network_error',
  'request_failed',
  'service_unavailable',
  'rate_limited',
  'already_joined',
  'session_replaced',
]);

export const useRoomStore = defineStore('room', () => {
  const session = useSessionStore();
  const nodeStore = useNodeStore();
  const game = useGameStore();

  const roomId = ref('');
  const room = shallowRef<RoomState | null>(null);
  const chat = ref<ChatEntry[]>([]);
  const joining = ref(false);
  const lastError = ref('');
  const rejected = ref<string[]>([]);
  const closed = ref('');
  const ended = shallowRef<GameEndedPayload | null>(null);
  const phaseSince = ref(0);

  let password = '';
  const started = new Set<string>();
  const requests = roomRequests({ send, seq: () => room.value?.seq ?? 0, sync });
  const { request } = requests;
  const seatOps = seatRequests(request, () => session.userId, () => room.value?.revision ?? 0);
  const reports = roomReports({ roomId, room, userId: () => session.userId, game, send });
  const { mapInstalled, mapChecking, localFiles, checkFiles, reportMap } = reports;

  const me = computed(() =>
    (room.value?.slots ?? []).findIndex((s) => s.kind === 'human' && s.user_id === session.userId),
  );
  const spectators = computed(() => (room.value?.members ?? []).filter((m) => m.spectator));
  const isSpectator = computed(() =>
    (room.value?.members ?? []).some((m) => m.user_id === session.userId && m.spectator),
  );
  const isHost = computed(() => !!room.value && room.value.host_id === session.userId);
  /** The room's name as the user reads it: a ranked room's is made here, in the user's language. */
  const title = computed(() => {
    const r = room.value;
    if (!r) return '';
    if (r.mode !== 'ranked') return r.name ?? '';
    const seats = (r.slots ?? []).length;
    return `${t('modes.ranked')} · ${t(seats > 2 ? 'quick.v2' : 'quick.v1')}`;
  });
  const ready = computed(() => {
    const r = room.value;
    return !!r && r.ready?.[session.userId]?.revision === r.revision;
  });
  const blockers = computed(() => startBlockers(room.value, game.build, mapInstalled.value));

  function memberName(userId: string): string {
    return room.value?.members?.find((m) => m.user_id === userId)?.name ?? '';
  }

  function remembered(): { id: string; pass: string } | null {
    try {
      const v = JSON.parse(readItem('session', ROOM_KEY)) as { id?: unknown; pass?: unknown };
      return typeof v.id === 'string' && v.id ? { id: v.id, pass: typeof v.pass === 'string' ? v.pass : '' } : null;
    } catch {
      return null;
    }
  }

  function forget(): void {
    roomId.value = '';
    removeItem('session', ROOM_KEY);
  }

  function enteredPassword(): string {
    return password;
  }

  async function send(op: number, payload: object): Promise<void> {
    const id = roomId.value;
    const sock = await session.requireSocket();
    await sock.sendMatchState(id, op, matchBytes(payload));
  }

  async function join(matchId: string, pass = ''): Promise<void> {
    const roomNode = nodeOfMatch(matchId);
    if (roomNode && roomNode !== nodeStore.node && nodeStore.named(roomNode)) {
      const config = await session.loadConfig();
      if (!config?.linked && !(await nodeStore.confirmSwitch(roomNode))) throw keyError('node_switch_declined');
      if (roomId.value) await leave();
      try {
        await session.switchNode(roomNode);
      } catch (failure) {
        throw keyError(await errorKey(failure));
      }
    }
    if (roomId.value && roomId.value !== matchId) await leave();
    joining.value = true;
    lastError.value = '';
    try {
      const sock = await session.requireSocket();
      const before = roomId.value;
      if (matchId !== before) room.value = null;
      roomId.value = matchId;
      // The build and the digest as the host has them now: the service compares every member's with
      // the host's. After a reload the room may be rejoined before the engine has told its build.
      const [build, files] = await Promise.all([game.identify(), localFiles()]);
      try {
        await sock.joinMatch(matchId, undefined, { build, password: pass, ...(files ? { files } : {}) });
      } catch (failure) {
        if (roomId.value === matchId) roomId.value = before === matchId ? matchId : '';
        throw keyError(await errorKey(failure));
      }
      password = pass;
      reports.joinedWith(files);
      closed.value = '';
      writeItem('session', ROOM_KEY, JSON.stringify({ id: matchId, pass }));
      if (nodeStore.relays.length) {
        const latency = await nodeStore.relayLatency().catch(() => ({}));
        if (Object.keys(latency).length) send(Op.RelayLatency, { latency }).catch(logFailure('sending relay latencies'));
      }
    } finally {
      joining.value = false;
    }
  }

  async function leave(): Promise<void> {
    const id = roomId.value;
    const sock = session.socket;
    if (id && sock) {
      // Leaving a room whose socket is gone: the grace period ends the seat instead.
      await sock.sendMatchState(id, Op.Leave, matchBytes({})).catch(() => undefined);
      await sock.leaveMatch(id).catch(() => undefined);
    }
    closed.value = 'left';
    forget();
    room.value = null;
    chat.value = [];
  }

  /**
   * Enters the room a screen shows: nothing while the store holds it; else joins with the
   * password remembered for it (a reload) or the one given. The game session starts first so the
   * join carries its build; its failure is the game store's own to show.
   */
  async function enter(id: string, given = ''): Promise<void> {
    await game.init().catch(logFailure('starting the game session'));
    if (roomId.value === id) return;
    const kept = remembered();
    await join(id, kept?.id === id ? kept.pass : given);
  }

  /** Leaving for good (not a rejoin): the seat, the state and the chat go. */
  async function exit(): Promise<void> {
    await leave();
    reset();
  }

  /** The host leaving an open room with others in it hands it on: worth asking first. */
  const leavingHandsOn = computed(() => isHost.value && (room.value?.members?.length ?? 0) > 1 && room.value?.phase === 'open');

  function reset(): void {
    room.value = null;
    chat.value = [];
    closed.value = '';
    rejected.value = [];
    ended.value = null;
    lastError.value = '';
  }

  function closeAs(reason: string): void {
    closed.value = reason;
    forget();
  }

  async function setReady(value: boolean) {
    const me = session.userId;
    if (value) await checkFiles();
    const r = room.value;
    return request(
      Op.Ready,
      { ready: value, revision: r?.revision ?? 0, build: game.build, map_sha256: r?.map?.sha256 ?? '' },
      (s) => (s.ready?.[me]?.revision === s.revision) === value,
    );
  }

  async function start(): Promise<void> {
    const resources = game.resources;
    if (!resources.ready) throw keyError(resources.reason || 'no_resources');
    await checkFiles();
    const sha = mapInstalled.value ? (room.value?.map?.sha256 ?? '') : '';
    await request(Op.Start, { build: game.build, map_sha256: sha }, (s) => s.phase !== 'open', START_MS);
  }

  function sendChat(text: string): Promise<void> {
    return send(Op.Chat, { text });
  }

  function sync(): void {
    send(Op.Sync, {}).catch(logFailure('asking the room for its state'));
  }

  function startGame(gameId: string): void {
    if (started.has(gameId)) return;
    started.add(gameId);
    useAttentionStore().alert(t('room.gameStarting'), room.value?.name ?? '', true);
    useLastGameStore().started(gameId);
    game.launch(gameId).catch(async (failure: unknown) => {
      lastError.value = await errorKey(failure);
    });
  }

  function onState(s: RoomState): void {
    if (room.value && s.seq < room.value.seq) return;
    if (Array.isArray(s.chat)) chat.value = s.chat.slice(-CHAT_KEEP);
    if (room.value?.phase !== s.phase) phaseSince.value = Date.now();
    room.value = s;
    requests.confirm(s);
    if (s.phase === 'connecting' && s.game_id) startGame(s.game_id);
  }

  function onMatchData(m: MatchData): void {
    if (!roomId.value || m.match_id !== roomId.value) return;
    const p = decode(m.data);
    switch (m.op_code) {
      case Op.State:
        onState(p as unknown as RoomState);
        return;
      case Op.ChatMessage:
        chat.value = [...chat.value, p as ChatEntry].slice(-CHAT_KEEP);
        return;
      case Op.StartRejected:
        rejected.value = Array.isArray(p.reasons) ? p.reasons.map(String) : [];
        requests.settleAll(Op.Start, keyError('start_rejected'));
        return;
      case Op.GameStarted:
        rejected.value = [];
        requests.settleAll(Op.Start);
        ended.value = null;
        if (typeof p.game_id === 'string' && p.game_id) startGame(p.game_id);
        return;
      case Op.GameEnded: {
        const payload = p as GameEndedPayload;
        ended.value = payload;
        if (payload.status === 'finished' && payload.game_id) {
          game.uploadReplay(payload.game_id).catch(logFailure('uploading the replay'));
        }
        return;
      }
      case Op.Error: {
        const code = isErrorKey(p.code) ? p.code : 'request_failed';
        if (!requests.failFirst(p.op, keyError(code))) lastError.value = code;
        return;
      }
      case Op.Kicked:
        closeAs('kicked');
        return;
      case Op.RoomClosed:
        closeAs(typeof p.reason === 'string' && p.reason ? p.reason : 'empty');
        return;
    }
  }

  async function rejoin(id: string): Promise<void> {
    for (let attempt = 1; ; attempt++) {
      try {
        await join(id, password);
        // A report sent while the connection was dropping may never have arrived, and the
        // service refuses the host's start until every member's map is installed.
        const sha = room.value?.map?.sha256 ?? '';
        if (sha && roomId.value === id) void reportMap(sha);
        return;
      } catch (failure) {
        if (roomId.value !== id) return;
        const key = failure instanceof Error ? failure.message : '';
        if (!REJOIN_RETRIED.has(key) || attempt >= REJOIN_TRIES) {
          closeAs('server_shutdown');
          return;
        }
      }
      await new Promise((resolve) => setTimeout(resolve, REJOIN_GAP_MS));
      if (roomId.value !== id) return;
    }
  }

  function onConnected(): void {
    const id = roomId.value;
    if (!id || closed.value) return;
    const roomNode = nodeOfMatch(id);
    // Without a node in use (no node list) every room counts as this node's.
    if (roomNode && nodeStore.node && roomNode !== nodeStore.node) closeAs('server_shutdown');
    else void rejoin(id);
  }

  const unsubscribe = [session.on<MatchData>('matchdata', onMatchData), session.on('connected', onConnected)];
  // Back at the window after verifying the game files elsewhere: the host looks again (cheap).
  const onFocus = () => {
    if (roomId.value) void checkFiles();
  };
  if (typeof window !== 'undefined') {
    window.addEventListener('focus', onFocus);
    unsubscribe.push(() => window.removeEventListener('focus', onFocus));
  }

  function dispose(): void {
    for (const off of unsubscribe) off();
    requests.dispose();
  }

  return {
    roomId,
    room,
    chat,
    joining,
    lastError,
    rejected,
    closed,
    mapInstalled,
    mapChecking,
    ended,
    phaseSince,
    me,
    spectators,
    isSpectator,
    isHost,
    title,
    ready,
    blockers,
    memberName,
    join,
    enter,
    leave,
    exit,
    leavingHandsOn,
    reset,
    remembered,
    forget,
    enteredPassword,
    ...seatOps,
    setReady,
    start,
    sendChat,
    sync,
    dispose,
  };
});
