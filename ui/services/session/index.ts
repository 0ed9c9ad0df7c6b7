// The `session` store: the one owner of the sign-in. It signs in, registers and restores, keeps
// the session fresh, runs the account operations, and holds the realtime connection (socket.ts)
// and the server configuration. The node in use is the `node` store's (node.ts).
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, triggerRef } from 'vue';
import type { Client, Session } from '@heroiclabs/nakama-js';
import { nakama } from '../nakama';
import type { ServerConfig } from '../endpoint';
import { errorKey, isHttpAnswer, keyError } from '../errors';
import { callRpc, type RpcId, type RpcPayloads } from '../rpc';
import { passwordProblem, validEmail, validUsername } from '../validation';
import { useNodeStore } from './node';
import {
  SESSION_KEY,
  clearPersisted,
  deviceId,
  loadPersisted,
  persist,
  storedUserId,
} from './persisted';
import { useConnection } from './socket';

export { DEVICE_KEY, SESSION_KEY } from './persisted';
export { NODE_KEY, PREFERRED_NODE_KEY, useNodeStore } from './node';
export { reconnectDelay, type ConnectionStatus, type SessionEvent } from './socket';

export type Account = Awaited<ReturnType<Client['getAccount']>>;

const LAUNCHER_LEVEL = 2;
const REFRESH_MARGIN_S = 60;

function isUnauthorized(failure: unknown): boolean {
  if (isHttpAnswer(failure)) return failure.status === 401;
  return failure instanceof Error && failure.message === 'unauthorized';
}

export const useSessionStore = defineStore('session', () => {
  const nodeStore = useNodeStore();
  const session = shallowRef<Session | null>(null);
  const account = shallowRef<Account | null>(null);
  const remember = ref(true);
  const config = ref<ServerConfig | null>(null);
  const identityChanged = ref(false);
  /** The error key of why the service ended the sign-in; the shell tells the user and clears it. */
  const endedBy = ref('');
  let refreshing: Promise<Session> | null = null;
  let configLoad: Promise<ServerConfig | null> | null = null;

  const userId = computed(() => session.value?.user_id ?? '');
  const username = computed(() => account.value?.user?.username || session.value?.username || '');
  const signedIn = computed(() => session.value !== null);
  const outdated = computed(() => (config.value?.min_launcher ?? 0) > LAUNCHER_LEVEL);
  const isGuest = computed(() => {
    const a = account.value;
    return !!a && !a.email && !a.custom_id && (a.devices?.length ?? 0) > 0;
  });

  const connection = useConnection({
    signedIn: () => session.value !== null,
    userId: () => userId.value,
    current,
    client: () => nodeStore.client(),
    ssl: () => nodeStore.endpoint.ssl,
    nodeCount: () => nodeStore.nodes.length,
    failover: (wanted) => nodeStore.failover(wanted),
    opened: () => {
      void nodeStore.refreshNodes();
      if (!account.value) void loadAccount();
    },
    revoked: () => end('session_revoked'),
    refreshRefused,
    openFailed: () => {
      // A revoked session cannot open a socket either; a call tells revoked from unreachable.
      // Only its refusal matters (a revoked session); unreachable is already known.
      if (session.value) void call((c, s) => c.getAccount(s)).catch(() => undefined);
    },
    listNotices: (limit, cursor) => call((c, s) => c.listNotifications(s, limit, cursor)),
    deleteNotices: (ids) => call((c, s) => c.deleteNotifications(s, ids)),
  });
  const { status, socket } = connection;

  async function fresh(s: Session, rem: boolean): Promise<Session> {
    const now = Date.now() / 1000;
    if (!s.isexpired(now + REFRESH_MARGIN_S)) return s;
    if (!s.refresh_token || s.isrefreshexpired(now)) throw keyError('unauthorized');
    return refresh(s, rem);
  }

  function refresh(s: Session, rem: boolean): Promise<Session> {
    // Callers that meet the same stale token share one refresh.
    refreshing ??= nodeStore
      .client()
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
      if (isUnauthorized(failure) && session.value === s) end('unauthorized');
      throw failure;
    }
  }

  /** Renews the session now; true when the service refuses (false when it renews or is unreachable). */
  async function refreshRefused(): Promise<boolean> {
    const s = session.value;
    if (!s) return false;
    try {
      const renewed = await refresh(s, remember.value);
      if (session.value === s) {
        session.value = renewed;
        triggerRef(session);
      }
      return false;
    } catch (refused) {
      return isUnauthorized(refused);
    }
  }

  /** Signs out here because the service no longer takes this session; `key` says why. */
  function end(key: string): void {
    if (!session.value) return;
    signOut(true);
    endedBy.value = key;
  }

  /**
   * Runs a service call with a fresh session. A call refused as "unauthorized" (the service ended
   * the session early) gets one refresh and one more try; a refused refresh ends the sign-in.
   */
  async function call<T>(op: (client: Client, s: Session) => Promise<T>): Promise<T> {
    const s = await current();
    try {
      return await op(nodeStore.client(), s);
    } catch (failure) {
      if (session.value !== s || (await errorKey(failure)) !== 'unauthorized') throw failure;
      let renewed: Session;
      try {
        renewed = await refresh(s, remember.value);
      } catch (refused) {
        if (!isUnauthorized(refused)) throw failure;
        end('session_revoked');
        throw keyError('session_revoked');
      }
      if (session.value === s) {
        session.value = renewed;
        triggerRef(session);
      }
      return op(nodeStore.client(), renewed);
    }
  }

  async function loadAccount(): Promise<void> {
    try {
      const user = userId.value;
      const a = await call((c, s) => c.getAccount(s));
      if (session.value && userId.value === user) account.value = a;
    } catch {
      // The account stays unknown until the next connection.
    }
  }

  async function establish(s: Session, rem: boolean): Promise<void> {
    endedBy.value = '';
    session.value = s;
    triggerRef(session);
    remember.value = rem;
    persist(s, rem);
    account.value = null;
    await loadAccount();
    void connection.connect();
  }

  async function signIn(accountText: string, password: string, rem: boolean): Promise<void> {
    // A user name goes in as Nakama takes one: no e-mail, the name beside it.
    const given = accountText.trim();
    const s = given.includes('@')
      ? await nodeStore.client().authenticateEmail(given, password, false)
      : await nodeStore.client().authenticateEmail('', password, false, given);
    await establish(s, rem);
  }

  async function register(email: string, name: string, password: string): Promise<void> {
    refusePassword(password);
    const s = await nodeStore.client().authenticateEmail(email.trim(), password, true, name.trim());
    await establish(s, true);
  }

  async function guest(): Promise<void> {
    const s = await nodeStore.client().authenticateDevice(deviceId(), true);
    await establish(s, true);
  }

  /** The start-up node choice, with the server configuration loading meanwhile. */
  function pickNode(): Promise<void> {
    void loadConfig();
    return nodeStore.pickNode();
  }

  async function restore(): Promise<boolean> {
    await pickNode();
    const stored = loadPersisted();
    if (!stored) return false;
    let s: Session;
    try {
      s = nakama().Session.restore(stored.token, stored.refresh);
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
      connection.scheduleReconnect();
      return true;
    }
  }

  function signOut(localOnly = false): void {
    const s = session.value;
    connection.end();
    if (!localOnly && s) {
      // Signing out locally goes on whether or not the service heard of it.
      nodeStore
        .client()
        .sessionLogout(s, s.token, s.refresh_token)
        .catch(() => undefined);
    }
    clearPersisted();
    session.value = null;
    account.value = null;
  }

  function loadConfig(): Promise<ServerConfig | null> {
    if (config.value) return Promise.resolve(config.value);
    return readConfig();
  }

  /** Reads the configuration again, so an operator's change shows without a restart; a failed read keeps the last one. */
  async function refreshConfig(): Promise<ServerConfig | null> {
    return (await readConfig()) ?? config.value;
  }

  function readConfig(): Promise<ServerConfig | null> {
    configLoad ??= nodeStore.kest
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
    account.value = await call((c, s) => c.getAccount(s));
  }

  // Account operations; the settings screen shows the notices.

  /** A new password is checked here before it is sent: the service refuses it all the same. */
  function refusePassword(password: string): void {
    const problem = passwordProblem(password);
    if (problem) throw keyError(problem);
  }

  async function changeUsername(name: string): Promise<void> {
    if (!validUsername(name)) throw keyError('invalid_username');
    await call((c, s) => c.updateAccount(s, { username: name.trim() }));
    await refreshAccount();
  }

  async function changePassword(currentPassword: string, password: string, repeat: string): Promise<void> {
    refusePassword(password);
    if (password !== repeat) throw keyError('password_mismatch');
    try {
      await rpc('account.change_password', { current: currentPassword, password });
    } catch (failure) {
      const key = await errorKey(failure);
      throw keyError(key === 'invalid_credentials' ? 'wrong_current_password' : key);
    }
    await refreshAccount();
  }

  async function linkEmail(email: string, password: string): Promise<void> {
    if (!validEmail(email)) throw keyError('invalid_email');
    refusePassword(password);
    await call((c, s) => c.linkEmail(s, { email: email.trim().toLowerCase(), password }));
    await refreshAccount();
  }

  async function unlinkGithub(): Promise<void> {
    await call((c, s) => c.unlinkCustom(s, { id: account.value?.custom_id ?? '' }));
    await refreshAccount();
  }

  /** Ends every session of the user on the service, then this one locally. */
  async function signOutEverywhere(): Promise<void> {
    try {
      await rpc('account.logout_all', {});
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
    return call((c, s) => callRpc<T>(c, s, id, payload));
  }

  // Switching nodes moves the connection with it.

  async function switchNode(name: string): Promise<void> {
    const n = nodeStore.named(name);
    if (!n) throw keyError('room_unavailable');
    await connection.reconnectAfter(() => nodeStore.use(n));
    if (!socket.value) throw keyError('network_error');
  }

  async function chooseNode(name: string): Promise<void> {
    await switchNode(name);
    nodeStore.prefer(name);
  }

  async function leaveDrainingNode(): Promise<boolean> {
    const other = await nodeStore.fastestOther();
    if (!other) return false;
    await switchNode(other.name);
    return true;
  }

  // Another window stored a session of a different user: the shell reloads the page.
  function onStorage(ev: StorageEvent): void {
    if (ev.key !== SESSION_KEY || !session.value) return;
    if (storedUserId(ev.newValue) !== userId.value) identityChanged.value = true;
  }
  if (typeof window !== 'undefined') window.addEventListener('storage', onStorage);

  /** Releases the window channel and listener (tests that make many stores call it). */
  function dispose(): void {
    connection.dispose();
    if (typeof window !== 'undefined') window.removeEventListener('storage', onStorage);
  }

  return {
    session,
    account,
    remember,
    status,
    socket,
    config,
    identityChanged,
    endedBy,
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
    call,
    refreshAccount,
    signOut,
    loadConfig,
    refreshConfig,
    changeUsername,
    changePassword,
    linkEmail,
    unlinkGithub,
    signOutEverywhere,
    rpc,
    on: connection.on,
    connect: connection.connect,
    takeOver: connection.takeOver,
    requireSocket: connection.requireSocket,
    pickNode,
    switchNode,
    chooseNode,
    leaveDrainingNode,
    dispose,
  };
});
