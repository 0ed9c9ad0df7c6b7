// The realtime connection of the session store: one socket, its event fan-out, reconnecting with
// jittered back-off, failover before later attempts, and yielding to another window. It takes
// the session's functions as arguments so that it never imports the store.
import { ref, shallowRef } from 'vue';
import type { Client, NotificationList, Session, Socket } from '@heroiclabs/nakama-js';
import { keyError } from '../errors';
import { REVOKED_CLOSE_CODE, REVOKED_REASON, TAKEOVER_REASON } from '../wire';
import { keptNotices } from './notices';
import { windowChannel } from './windows';

export type ConnectionStatus = 'offline' | 'connecting' | 'reconnecting' | 'online' | 'replaced';
export type SessionEvent =
  | 'matchdata'
  | 'channelmessage'
  | 'notification'
  | 'matchmakermatched'
  | 'statuspresence'
  | 'streamdata'
  | 'connected';

const TAKEOVER_CODE = -7;
const FAILOVER_FROM_ATTEMPT = 3;

/** The wait before reconnect attempt `n` (from 0): half to all of min(30 s, 1 s·2ⁿ). */
export function reconnectDelay(n: number, r = Math.random()): number {
  const c = Math.min(30_000, 1000 * 2 ** n);
  return Math.round(c / 2 + (r * c) / 2);
}

export interface ConnectionNeeds {
  signedIn(): boolean;
  userId(): string;
  /** A fresh session to open the socket with. */
  current(): Promise<Session>;
  client(): Client;
  ssl(): boolean;
  nodeCount(): number;
  /** Moves to another node when the one in use is down, while `wanted` still holds. */
  failover(wanted: () => boolean): Promise<void>;
  /** After every successful open. */
  opened(): void;
  /** The service ended this session: no reconnecting, the user is signed out. */
  revoked(): void;
  /** Whether the service refuses to renew the session (it was ended), asking it afresh. */
  refreshRefused(): Promise<boolean>;
  /** An open failed: the socket cannot say why, so the session checks its tokens. */
  openFailed(): void;
  /** A page of the notices the service kept for the user, after `cursor`. */
  listNotices(limit: number, cursor: string | undefined): Promise<NotificationList>;
  deleteNotices(ids: string[]): Promise<unknown>;
}

export function useConnection(needs: ConnectionNeeds) {
  const status = ref<ConnectionStatus>('offline');
  const socket = shallowRef<Socket | null>(null);

  const handlers = new Map<SessionEvent, Set<(payload: unknown) => void>>();
  let pending: Socket | null = null;
  let stopped = false;
  let attempts = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const takeoverNoticed = new WeakSet<Socket>();
  const notices = keptNotices({
    userId: needs.userId,
    list: needs.listNotices,
    remove: needs.deleteNotices,
    deliver: (n) => emit('notification', n),
  });

  const windows = windowChannel({
    userId: needs.userId,
    holding: () => socket.value !== null,
    replaced: () => status.value === 'replaced',
    yieldConnection: () => {
      stop();
      status.value = 'replaced';
    },
  });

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

  function cancelReconnect(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  /** Forgets any attempt under way and closes the open socket without its disconnect handling. */
  function dropSocket(): void {
    cancelReconnect();
    pending = null;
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

  /** Ends the connection for good (sign-out, yielding): nothing reconnects until `connect`. */
  function stop(): void {
    stopped = true;
    dropSocket();
    attempts = 0;
  }

  function scheduleReconnect(): void {
    if (!needs.signedIn() || stopped) return;
    status.value = 'reconnecting';
    cancelReconnect();
    const n = attempts++;
    timer = setTimeout(() => {
      timer = null;
      void (async () => {
        if (n >= FAILOVER_FROM_ATTEMPT && needs.nodeCount() > 1) {
          await needs.failover(() => needs.signedIn() && !stopped);
          if (stopped || !needs.signedIn()) return;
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
      else notices.take(n);
    };
  }

  /** Nakama closes every socket it ends, a revoked session's too, with this reason. */
  function serverDisconnect(reason: string): boolean {
    return reason.toLowerCase().includes(TAKEOVER_REASON);
  }

  function isRevocation(evt: Partial<CloseEvent> | undefined): boolean {
    return evt?.code === REVOKED_CLOSE_CODE || (evt?.reason ?? '').toLowerCase() === REVOKED_REASON;
  }

  /** The open under way, for callers that need its socket rather than another open. */
  let opening: Promise<void> | null = null;
  const underWay = (): Promise<void> | null => opening;

  function connect(force = false): Promise<void> {
    const run = open(force);
    opening = run;
    void run.finally(() => {
      if (opening === run) opening = null;
    });
    return run;
  }

  async function open(force: boolean): Promise<void> {
    if (!needs.signedIn()) return;
    stopped = false;
    status.value = attempts > 0 ? 'reconnecting' : 'connecting';
    const sock = needs.client().createSocket(needs.ssl(), false);
    pending = sock;
    if (!force && (await windows.anotherHolds())) {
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
      const close = evt as Partial<CloseEvent> | undefined;
      if (isRevocation(close)) {
        pending = null;
        needs.revoked();
      } else if (takeoverNoticed.has(sock)) {
        pending = null;
        status.value = 'replaced';
      } else if (serverDisconnect(close?.reason ?? '')) {
        // No takeover notice came first: a refused refresh says the session was ended (signed
        // out everywhere); otherwise another sign-in took the connection, as before.
        status.value = 'reconnecting';
        void needs.refreshRefused().then((refused) => {
          if (pending !== sock || stopped) return;
          pending = null;
          if (refused) needs.revoked();
          else status.value = 'replaced';
        });
      } else if (opened) {
        // A failed open is retried below; only a lost connection is retried from here.
        scheduleReconnect();
      }
    };
    try {
      const s = await needs.current();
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
        needs.openFailed();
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
    windows.announceTake();
    needs.opened();
    emit('connected', sock);
    void notices.listKept();
  }

  /** Closes whatever is open or under way, runs `move` (a node switch), and connects afresh. */
  async function reconnectAfter(move: () => void): Promise<void> {
    dropSocket();
    move();
    attempts = 0;
    await connect();
  }

  async function takeOver(): Promise<void> {
    attempts = 0;
    await connect(true);
  }

  async function requireSocket(): Promise<Socket> {
    if (socket.value) return socket.value;
    if (status.value === 'replaced') throw keyError('session_replaced');
    // Another open under way (the sign-in's, right when the first screen asks) is waited for: a
    // second one would cancel it, and its callers would fail.
    if (!underWay()) await connect();
    for (let run = underWay(); run && !socket.value; run = underWay()) await run;
    if (socket.value) return socket.value;
    // Read afresh: the wait may have ended with another window taking the connection.
    const now: string = status.value;
    throw keyError(now === 'replaced' ? 'session_replaced' : 'network_error');
  }

  /** Sign-out: stopped, closed, and offline. */
  function end(): void {
    stop();
    status.value = 'offline';
  }

  function dispose(): void {
    stop();
    windows.close();
  }

  return {
    status,
    socket,
    on,
    connect,
    takeOver,
    requireSocket,
    scheduleReconnect,
    reconnectAfter,
    end,
    dispose,
  };
}
