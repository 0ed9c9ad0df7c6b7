// A stand-in for the service client in unit tests: records calls and lets a test decide answers.
import { afterEach, beforeEach, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { Session, type Client } from '@heroiclabs/nakama-js';
import { buildTimeEndpoint, setClientFactory, type Endpoint } from '../endpoint';
import { serveFetch } from '../fake-fetch';
import { useSessionStore } from './index';

function b64(obj: unknown): string {
  return btoa(JSON.stringify(obj)).replace(/=+$/, '');
}

/** A token shaped like the service's, expiring `seconds` from now. */
export function makeToken(uid: string, seconds: number, username = 'alice'): string {
  const exp = Math.floor(Date.now() / 1000) + seconds;
  return `${b64({ alg: 'HS256' })}.${b64({ uid, usn: username, exp })}.sig`;
}

export function makeSession(uid: string, seconds = 7200, refreshSeconds = 86_400): Session {
  return new Session(makeToken(uid, seconds), makeToken(uid, refreshSeconds), false);
}

export class FakeSocket {
  ondisconnect: (evt: unknown) => void = () => undefined;
  onnotification: (n: { code: number; id?: string; persistent?: boolean }) => void = () => undefined;
  onmatchdata: (m: unknown) => void = () => undefined;
  onchannelmessage: (m: unknown) => void = () => undefined;
  onmatchmakermatched: (m: unknown) => void = () => undefined;
  onstatuspresence: (m: unknown) => void = () => undefined;
  onstreamdata: (m: unknown) => void = () => undefined;
  open = false;
  closed = false;
  constructor(
    readonly host: string,
    private readonly fake: FakeClient,
  ) {}

  async connect(): Promise<void> {
    this.fake.connects.push(this);
    if (this.fake.socketsFail) {
      this.ondisconnect({ code: 1006, reason: '' });
      throw new Error('socket refused');
    }
    this.open = true;
  }

  disconnect(fire = true): void {
    this.open = false;
    this.closed = true;
    if (fire) this.ondisconnect({});
  }

  /** The service closing the connection. */
  lose(reason = ''): void {
    this.open = false;
    this.ondisconnect({ code: 1000, reason });
  }
}

type Call = [name: string, ...args: unknown[]];

export class FakeClient {
  calls: Call[] = [];
  connects: FakeSocket[] = [];
  sockets: FakeSocket[] = [];
  socketsFail = false;
  /** Replaces the answer of a named call: a value, or a function that may throw. */
  answers: Record<string, (...args: unknown[]) => unknown> = {};
  uid = 'user-1';
  /** The endpoint of the latest client the store built; sockets open there. */
  endpoint: Endpoint = buildTimeEndpoint();

  private async call<T>(name: string, args: unknown[], otherwise: () => T): Promise<T> {
    this.calls.push([name, ...args]);
    const answer = this.answers[name];
    return answer ? ((await answer(...args)) as T) : otherwise();
  }

  named(name: string): Call[] {
    return this.calls.filter((c) => c[0] === name);
  }

  authenticateEmail(...args: unknown[]) {
    return this.call('authenticateEmail', args, () => makeSession(this.uid));
  }

  authenticateDevice(...args: unknown[]) {
    return this.call('authenticateDevice', args, () => makeSession(this.uid));
  }

  sessionRefresh(session: Session) {
    return this.call('sessionRefresh', [session], () => {
      session.update(makeToken(session.user_id ?? this.uid, 7200), makeToken(this.uid, 86_400));
      return session;
    });
  }

  sessionLogout(...args: unknown[]) {
    return this.call('sessionLogout', args, () => true);
  }

  getAccount(...args: unknown[]) {
    return this.call('getAccount', args, () => ({ user: { id: this.uid, username: 'alice' } }));
  }

  listNotifications(...args: unknown[]) {
    return this.call('listNotifications', args, () => ({ notifications: [] }));
  }

  deleteNotifications(...args: unknown[]) {
    return this.call('deleteNotifications', args, () => true);
  }

  rpc(...args: unknown[]) {
    return this.call('rpc', args, () => ({ payload: {} }));
  }

  createSocket(): FakeSocket {
    const s = new FakeSocket(this.endpoint.host, this);
    this.sockets.push(s);
    return s;
  }

  /** The client the store gets for an endpoint. */
  clientFor(e: Endpoint): Client {
    this.endpoint = e;
    return this as unknown as Client;
  }
}

/**
 * Session stores on a fake client for one test file: each test starts with empty storage, no
 * fetch answering, and a new FakeClient; `newStore` makes a store as if in a new window.
 */
export function fakeService() {
  let fake = new FakeClient();
  const stores: { dispose(): void }[] = [];
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
    fake = new FakeClient();
    setClientFactory((e) => fake.clientFor(e));
    serveFetch({});
  });
  afterEach(() => {
    for (const s of stores.splice(0)) s.dispose();
    setClientFactory();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });
  return {
    get fake() {
      return fake;
    },
    /** The socket of the latest open attempt. */
    last: () => fake.connects[fake.connects.length - 1]!,
    newStore() {
      setActivePinia(createPinia());
      const s = useSessionStore();
      stores.push(s);
      return s;
    },
  };
}
