// The session store: the one owner of the sign-in, the node in use and the realtime socket.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, triggerRef } from 'vue';
import { Session, type Client, type Socket } from '@heroiclabs/nakama-js';
import { client, endpoint, kest, useNodeUrl, type ServerConfig } from './endpoint';
import { errorKey, keyError, isHttpAnswer } from './errors';
import {
  fetchNodesDocument,
  fetchServerNodes,
  measureRelays,
  pickByRegion,
  pickFastest,
  probe,
  type Relay,
  type ServiceNode,
} from './nodes';
import { callRpc, type RpcId, type RpcPayloads } from './rpc';
import { settings } from './settings';
import { readItem, removeItem, writeItem } from './storage';
import { validEmail, validPassword, validUsername } from './validation';

export type Account = Awaited<ReturnType<Client['getAccount']>>;
export type ConnectionStatus = 'offline' | 'connecting' | 'reconnecting' | 'online' | 'replaced';
export type SessionEvent =
  | 'matchdata'
  | 'channelmessage'
  | 'notification'
  | 'matchmakermatched'
  | 'statuspresence'
  | 'streamdata'
  | 'connected';

export interface SwitchAsk {
  node: string;
  answer: (yes: boolean) => void;
}

interface TabMessage {
  kind: 'hello' | 'held' | 'take';
  tab: string;
  user: string;
}

export const SESSION_KEY = 'kest.session';
export const DEVICE_KEY = 'kest.device';
export const NODE_KEY = 'kest.node';
export const PREFERRED_NODE_KEY = 'kest.node.preferred';
export const TABS_CHANNEL = 'kest.tabs';
export const LAUNCHER_LEVEL = 2;

const REFRESH_MARGIN_S = 60;
const ASK_WAIT_MS = 150;
const RELAY_CACHE_MS = 300_000;
const TAKEOVER_CODE = -7;

/** The wait before reconnect attempt `n` (from 0): half to all of min(30 s, 1 s·2ⁿ). */
export function reconnectDelay(n: number, r = Math.random()): number {
  const c = Math.min(30_000, 1000 * 2 ** n);
  return Math.round(c / 2 + (r * c) / 2);
}

interface Persisted {
  token: string;
  refresh: string;
  remember: boolean;
}

function parsePersisted(text: string): Persisted | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<Persisted>;
    if (typeof v.token !== 'string' || typeof v.refresh !== 'string') return null;
    return { token: v.token, refresh: v.refresh, remember: v.remember === true };
  } catch {
    return null;
  }
}

/** The user id in a stored session value; empty when it cannot be read. */
export function storedUserId(text: string | null): string {
  const p = parsePersisted(text ?? '');
  if (!p) return '';
  try {
    const part = p.token.split('.')[1] ?? '';
    const claims = JSON.parse(atob(part.replace(/-/g, '+').replace(/_/g, '/'))) as { uid?: unknown };
    return typeof claims.uid === 'string' ? claims.uid : '';
  } catch {
    return '';
  }
}

function isUnauthorized(failure: unknown): boolean {
  if (isHttpAnswer(failure)) return failure.status === 401;
  return failure instanceof Error && failure.message === 'unauthorized';
}

function randomId(): string {
  return globalThis.crypto.randomUUID();
}

export const useSessionStore = defineStore('session', () => {
  const session = shallowRef<Session | null>(null);
  const account = shallowRef<Account | null>(null);
  const remember = ref(true);
  const status = ref<ConnectionStatus>('offline');
  const socket = shallowRef<Socket | null>(null);
  const config = ref<ServerConfig | null>(null);
  const node = ref('');
  const nodes = ref<ServiceNode[]>([]);
  const relays = ref<Relay[]>([]);
  const switchAsk = shallowRef<SwitchAsk | null>(null);
  const identityChanged = ref(false);

  const userId = computed(() => session.value?.user_id ?? '');
  const username = computed(() => account.value?.user?.username || session.value?.username || '');
  const signedIn = computed(() => session.value !== null);
  const outdated = computed(() => (config.value?.min_launcher ?? 0) > LAUNCHER_LEVEL);
  const isGuest = computed(() => {
    const a = account.value;
    return !!a && !a.email && !a.custom_id && (a.devices?.length ?? 0) > 0;
  });

  // ---- persistence

  function persist(s: Session, rem: boolean): void {
    const value = JSON.stringify({ token: s.token, refresh: s.refresh_token, remember: rem });
    writeItem(rem ? 'local' : 'session', SESSION_KEY, value);
    removeItem(rem ? 'session' : 'local', SESSION_KEY);
  }

  function loadPersisted(): Persisted | null {
    return (
      parsePersisted(readItem('local', SESSION_KEY)) ?? parsePersisted(readItem('session', SESSION_KEY))
    );
  }

  function clearPersisted(): void {
    removeItem('local', SESSION_KEY);
    removeItem('session', SESSION_KEY);
  }

  // ---- fresh sessions

  let refreshing: Promise<Session> | null = null;

  async function fresh(s: Session, rem: boolean): Promise<Session> {
    const now = Date.now() / 1000;
    if (!s.isexpired(now + REFRESH_MARGIN_S)) return s;
    if (!s.refresh_token || s.isrefreshexpired(now)) throw keyError('unauthorized');
    // Callers that meet the same stale token share one refresh.
    refreshing ??= client()
      .sessionRefresh(s)
      .then((renewed) => {
        persist(renewed, rem);
        return renewed;
      })
      .finally(() => {
        refreshing = null;
      });
    return refreshing;
  }

  /** A session good for at least another minute; ends the sign-in when the service refuses it. */
  async function current(): Promise<Session> {
    const s = session.value;
    if (!s) throw keyError('unauthorized');
    try {
      const f = await fresh(s, remember.value);
      if (session.value === s) {
        session.value = f;
        triggerRef(session);
      }
      return f;
    } catch (failure) {
      if (isUnauthorized(failure) && session.value === s) signOut(true);
      throw failure;
    }
  }

  async function loadAccount(): Promise<void> {
    try {
      const s = await current();
      const a = await client().getAccount(s);
      if (session.value === s) account.value = a;
    } catch {
      // The account stays unknown until the next connection.
    }
  }

  async function establish(s: Session, rem: boolean): Promise<void> {
    session.value = s;
    triggerRef(session);
    remember.value = rem;
    persist(s, rem);
    account.value = null;
    await loadAccount();
    void connect();
  }

  // ---- sign-in

  async function signIn(accountText: string, password: string, rem: boolean): Promise<void> {
    const s = await client().authenticateEmail(accountText.trim(), password, false);
    await establish(s, rem);
  }

  async function register(email: string, name: string, password: string): Promise<void> {
    const s = await client().authenticateEmail(email.trim(), password, true, name.trim());
    await establish(s, true);
  }

  function deviceId(): string {
    let id = readItem('local', DEVICE_KEY);
    if (!id) {
      id = randomId();
      writeItem('local', DEVICE_KEY, id);
    }
    return id;
  }

  async function guest(): Promise<void> {
    const s = await client().authenticateDevice(deviceId(), true);
    await establish(s, true);
  }

  async function restore(): Promise<boolean> {
    await pickNode();
    const stored = loadPersisted();
    if (!stored) return false;
    let s: Session;
    try {
      s = Session.restore(stored.token, stored.refresh);
    } catch {
      clearPersisted();
      return false;
    }
    try {
      const f = await fresh(s, stored.remember);
      await establish(f, stored.remember);
      return true;
    } catch (failure) {
      if (isUnauthorized(failure) || s.isrefreshexpired(Date.now() / 1000)) {
        clearPersisted();
        session.value = null;
        return false;
      }
      // The service is out of reach: stay signed in and keep trying.
      session.value = s;
      triggerRef(session);
      remember.value = stored.remember;
      scheduleReconnect();
      return true;
    }
  }

  function signOut(localOnly = false): void {
    const s = session.value;
    stopConnection();
    if (!localOnly && s) {
      client()
        .sessionLogout(s, s.token, s.refresh_token)
        .catch(() => undefined);
    }
    clearPersisted();
    session.value = null;
    account.value = null;
    status.value = 'offline';
    attempts = 0;
  }

  let configLoad: Promise<ServerConfig | null> | null = null;

  function loadConfig(): Promise<ServerConfig | null> {
    if (config.value) return Promise.resolve(config.value);
    configLoad ??= kest
      .config()
      .then((c) => {
        config.value = c;
        return c;
      })
      .catch(() => null)
      .finally(() => {
        configLoad = null;
      });
    return configLoad;
  }

  async function refreshAccount(): Promise<void> {
    const s = await current();
    account.value = await client().getAccount(s);
  }

  // ---- account operations (the settings screen shows the notices)

  async function changeUsername(name: string): Promise<void> {
    if (!validUsername(name)) throw keyError('invalid_username');
    await client().updateAccount(await current(), { username: name.trim() });
    await refreshAccount();
  }

  async function changePassword(currentPassword: string, password: string, repeat: string): Promise<void> {
    if (!validPassword(password)) throw keyError('invalid_password');
    if (password !== repeat) throw keyError('password_mismatch');
    try {
      await callRpc(await current(), 'account.change_password', { current: currentPassword, password });
    } catch (failure) {
      const key = await errorKey(failure);
      throw keyError(key === 'invalid_credentials' ? 'wrong_current_password' : key);
    }
    await refreshAccount();
  }

  async function linkEmail(email: string, password: string): Promise<void> {
    if (!validEmail(email)) throw keyError('invalid_email');
    if (!validPassword(password)) throw keyError('invalid_password');
    await client().linkEmail(await current(), { email: email.trim().toLowerCase(), password });
    await refreshAccount();
  }

  async function unlinkGithub(): Promise<void> {
    await client().unlinkCustom(await current(), { id: account.value?.custom_id ?? '' });
    await refreshAccount();
  }

  /** Ends every session of the user on the service, then this one locally. */
  async function signOutEverywhere(): Promise<void> {
    try {
      await callRpc(await current(), 'account.logout_all', {});
    } catch {
      // Signing out here still happens.
    }
    signOut(true);
  }

  /** A remote procedure with a fresh session. */
  async function rpc<T = Record<string, unknown>, I extends RpcId = RpcId>(
    id: I,
    payload: RpcPayloads[I],
  ): Promise<T> {
    return callRpc<T>(await current(), id, payload);
  }

  // ---- nodes

  function useNode(n: ServiceNode): void {
    if (n.name !== node.value) useNodeUrl(n.url);
    node.value = n.name;
    writeItem('session', NODE_KEY, n.name);
  }

  async function refreshNodes(base?: string): Promise<void> {
    const doc = await fetchServerNodes(base);
    if (!doc) return;
    if (doc.nodes.length) nodes.value = doc.nodes;
    relays.value = doc.relays;
  }

  let relayCache: { at: number; result: Record<string, number> } | null = null;

  async function relayLatency(): Promise<Record<string, number>> {
    if (relayCache && Date.now() - relayCache.at < RELAY_CACHE_MS) return relayCache.result;
    const result = await measureRelays(relays.value);
    relayCache = { at: Date.now(), result };
    return result;
  }

  async function finite(n: ServiceNode | undefined): Promise<boolean> {
    return n !== undefined && Number.isFinite(await probe(n));
  }

  let picking: Promise<void> | null = null;

  function pickNode(): Promise<void> {
    picking ??= runPick();
    return picking;
  }

  async function runPick(): Promise<void> {
    void loadConfig();
    const listed = await fetchNodesDocument(settings.nodesUrl);
    if (!listed.length) return;
    nodes.value = listed;
    const launchChoice = readItem('session', NODE_KEY);
    const preferred = readItem('local', PREFERRED_NODE_KEY);
    const hadChoice = launchChoice !== '' || preferred !== '';
    let candidate: ServiceNode | null = null;
    for (const name of [launchChoice, preferred]) {
      const n = name ? listed.find((x) => x.name === name) : undefined;
      if (await finite(n)) {
        candidate = n ?? null;
        break;
      }
    }
    candidate ??= await pickFastest(listed);
    if (!candidate) return;
    await refreshNodes(candidate.url);
    if (!hadChoice && relays.value.length) {
      const byRegion = await pickByRegion(nodes.value, relays.value, await relayLatency());
      if (byRegion) candidate = byRegion;
    }
    useNode(candidate);
  }

  function confirmSwitch(name: string): Promise<boolean> {
    switchAsk.value?.answer(false);
    return new Promise((resolve) => {
      const ask: SwitchAsk = {
        node: name,
        answer: (yes) => {
          if (switchAsk.value === ask) switchAsk.value = null;
          resolve(yes);
        },
      };
      switchAsk.value = ask;
    });
  }

  async function switchNode(name: string): Promise<void> {
    const n = nodes.value.find((x) => x.name === name);
    if (!n) throw keyError('room_unavailable');
    cancelReconnect();
    pending = null;
    dropSocket();
    // Force the endpoint even when the name matches: the socket must open there again.
    useNodeUrl(n.url);
    node.value = n.name;
    writeItem('session', NODE_KEY, n.name);
    attempts = 0;
    await connect();
    if (!socket.value) throw keyError('network_error');
  }

  async function chooseNode(name: string): Promise<void> {
    await switchNode(name);
    writeItem('local', PREFERRED_NODE_KEY, name);
  }

  async function leaveDrainingNode(): Promise<boolean> {
    const other = await pickFastest(nodes.value.filter((n) => n.name !== node.value));
    if (!other) return false;
    await switchNode(other.name);
    return true;
  }

  async function failover(): Promise<void> {
    const inUse = nodes.value.find((n) => n.name === node.value);
    if (inUse && Number.isFinite(await probe(inUse, '/healthcheck', 1500))) return;
    const other = await pickFastest(nodes.value.filter((n) => n.name !== node.value));
    if (other && session.value && !stopped) useNode(other);
  }

  // ---- the realtime connection

  const handlers = new Map<SessionEvent, Set<(payload: unknown) => void>>();

  function on<T = unknown>(event: SessionEvent, handler: (payload: T) => void): () => void {
    const set = handlers.get(event) ?? new Set();
    handlers.set(event, set);
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  }

  function emit(event: SessionEvent, payload: unknown): void {
    for (const h of [...(handlers.get(event) ?? [])]) {
      try {
        h(payload);
      } catch (e) {
        console.warn(`session ${event} handler failed`, e);
      }
    }
  }

  let pending: Socket | null = null;
  let stopped = false;
  let attempts = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const takeoverNoticed = new WeakSet<Socket>();

  function cancelReconnect(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  /** Closes the open socket without its disconnect handling. */
  function dropSocket(): void {
    const s = socket.value;
    socket.value = null;
    if (!s) return;
    s.ondisconnect = () => undefined;
    try {
      s.disconnect(false);
    } catch {
      // Already closed.
    }
  }

  function stopConnection(): void {
    stopped = true;
    cancelReconnect();
    pending = null;
    dropSocket();
  }

  function scheduleReconnect(): void {
    if (!session.value || stopped) return;
    status.value = 'reconnecting';
    cancelReconnect();
    const n = attempts++;
    timer = setTimeout(() => {
      timer = null;
      void (async () => {
        if (n >= 3 && nodes.value.length > 1) {
          await failover();
          if (stopped || !session.value) return;
        }
        await connect();
      })();
    }, reconnectDelay(n));
  }

  function route(sock: Socket): void {
    sock.onmatchdata = (m) => emit('matchdata', m);
    sock.onchannelmessage = (m) => emit('channelmessage', m);
    sock.onmatchmakermatched = (m) => emit('matchmakermatched', m);
    sock.onstatuspresence = (m) => emit('statuspresence', m);
    sock.onstreamdata = (m) => emit('streamdata', m);
    sock.onnotification = (n) => {
      if (n.code === TAKEOVER_CODE) takeoverNoticed.add(sock);
      else emit('notification', n);
    };
  }

  async function connect(force = false): Promise<void> {
    if (!session.value) return;
    stopped = false;
    status.value = attempts > 0 ? 'reconnecting' : 'connecting';
    const sock = client().createSocket(endpoint.ssl, false);
    pending = sock;
    if (!force && (await anotherWindowHolds())) {
      if (pending === sock) {
        pending = null;
        status.value = 'replaced';
      }
      return;
    }
    if (pending !== sock) return;
    route(sock);
    let opened = false;
    sock.ondisconnect = (evt: Event | Record<string, never>) => {
      if (pending !== sock) return;
      if (socket.value === sock) socket.value = null;
      if (stopped) return;
      const reason = (evt as CloseEvent | undefined)?.reason ?? '';
      if (takeoverNoticed.has(sock) || /server-side session disconnect/i.test(reason)) {
        pending = null;
        status.value = 'replaced';
      } else if (opened) {
        // A failed open is retried below; only a lost connection is retried from here.
        scheduleReconnect();
      }
    };
    try {
      const s = await current();
      if (pending !== sock) return;
      // The client gives up opening after 30 s on its own.
      await sock.connect(s, true);
    } catch {
      if (pending === sock) {
        try {
          sock.disconnect(false);
        } catch {
          // Never opened.
        }
        scheduleReconnect();
      }
      return;
    }
    if (pending !== sock) {
      sock.ondisconnect = () => undefined;
      sock.disconnect(false);
      return;
    }
    opened = true;
    socket.value = sock;
    status.value = 'online';
    attempts = 0;
    post('take');
    void refreshNodes();
    if (!account.value) void loadAccount();
    emit('connected', sock);
  }

  async function takeOver(): Promise<void> {
    attempts = 0;
    await connect(true);
  }

  async function requireSocket(): Promise<Socket> {
    if (socket.value) return socket.value;
    if (status.value === 'replaced') throw keyError('session_replaced');
    await connect();
    if (!socket.value) throw keyError('network_error');
    return socket.value;
  }

  // ---- windows of the same user: one holds the connection

  const tab = Math.random().toString(36).slice(2);
  let channel: BroadcastChannel | null = null;
  const heldWaiters = new Set<() => void>();

  try {
    channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(TABS_CHANNEL) : null;
  } catch {
    channel = null;
  }

  function post(kind: TabMessage['kind']): void {
    try {
      channel?.postMessage({ kind, tab, user: userId.value } satisfies TabMessage);
    } catch {
      // A closed channel has nobody to tell.
    }
  }

  function anotherWindowHolds(): Promise<boolean> {
    if (!channel) return Promise.resolve(false);
    return new Promise((resolve) => {
      const done = (held: boolean) => {
        clearTimeout(wait);
        heldWaiters.delete(onHeld);
        resolve(held);
      };
      const onHeld = () => done(true);
      const wait = setTimeout(() => done(false), ASK_WAIT_MS);
      heldWaiters.add(onHeld);
      post('hello');
    });
  }

  function yieldConnection(): void {
    stopConnection();
    attempts = 0;
    status.value = 'replaced';
  }

  if (channel) {
    channel.onmessage = (ev: MessageEvent) => {
      const m = ev.data as Partial<TabMessage> | null;
      if (!m || m.tab === tab || !session.value || m.user !== userId.value) return;
      if (m.kind === 'hello' && socket.value) post('held');
      else if (m.kind === 'held') for (const w of [...heldWaiters]) w();
      else if (m.kind === 'take' && status.value !== 'replaced') yieldConnection();
    };
  }

  if (typeof window !== 'undefined') {
    window.addEventListener('storage', (ev: StorageEvent) => {
      if (ev.key !== SESSION_KEY || !session.value) return;
      if (storedUserId(ev.newValue) !== userId.value) identityChanged.value = true;
    });
  }

  /** Releases the channel (tests that make many stores call it). */
  function dispose(): void {
    stopConnection();
    channel?.close();
    channel = null;
  }

  return {
    session,
    account,
    remember,
    status,
    socket,
    config,
    node,
    nodes,
    relays,
    switchAsk,
    identityChanged,
    userId,
    username,
    signedIn,
    outdated,
    isGuest,
    signIn,
    register,
    guest,
    restore,
    current,
    refreshAccount,
    signOut,
    loadConfig,
    changeUsername,
    changePassword,
    linkEmail,
    unlinkGithub,
    signOutEverywhere,
    rpc,
    on,
    connect,
    takeOver,
    requireSocket,
    pickNode,
    refreshNodes,
    relayLatency,
    confirmSwitch,
    switchNode,
    chooseNode,
    leaveDrainingNode,
    dispose,
  };
});
