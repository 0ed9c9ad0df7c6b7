import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { Session } from '@heroiclabs/nakama-js';
import { endpoint, resetEndpoint, setClientFactory } from './endpoint';
import { FakeClient, makeSession, makeToken } from './fake-client';
import {
  DEVICE_KEY,
  NODE_KEY,
  PREFERRED_NODE_KEY,
  SESSION_KEY,
  reconnectDelay,
  useSessionStore,
} from './session';

let fake: FakeClient;
const last = () => fake.connects[fake.connects.length - 1]!;
const stores: ReturnType<typeof useSessionStore>[] = [];

function newStore() {
  setActivePinia(createPinia());
  const s = useSessionStore();
  stores.push(s);
  return s;
}

/** Answers fetches by URL: a status number, or a function that throws for an unreachable host. */
function serveFetch(routes: Record<string, number | (() => never) | object>) {
  const fetchMock = vi.fn(async (input: string) => {
    const url = String(input);
    const route = Object.entries(routes).find(([prefix]) => url.startsWith(prefix))?.[1];
    if (route === undefined || typeof route === 'function') throw new TypeError('Failed to fetch');
    if (typeof route === 'number') return new Response('{}', { status: route });
    return new Response(JSON.stringify(route), { status: 200 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetEndpoint();
  fake = new FakeClient(endpoint);
  setClientFactory(() => fake.asClient());
  serveFetch({});
});

afterEach(() => {
  for (const s of stores.splice(0)) s.dispose();
  setClientFactory();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('fresh sessions', () => {
  it.each([
    [59, 1],
    [61, 0],
  ])('a token with %i s left is refreshed %i times before use', async (left, refreshes) => {
    const store = newStore();
    store.session = makeSession('user-1', left);
    const before = store.session.token;
    await store.rpc('stats.summary', { user_id: '' });
    expect(fake.named('sessionRefresh')).toHaveLength(refreshes);
    const rpc = fake.named('rpc')[0]!;
    expect((rpc[1] as Session).token === before).toBe(refreshes === 0);
  });

  it('a 401 during refresh signs out locally without calling logout', async () => {
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    store.session = makeSession('user-1', 10);
    fake.answers.sessionRefresh = () => {
      throw new Response('{}', { status: 401 });
    };
    await expect(store.current()).rejects.toMatchObject({ status: 401 });
    expect(store.signedIn).toBe(false);
    expect(store.status).toBe('offline');
    expect(fake.named('sessionLogout')).toHaveLength(0);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it('an expired refresh token fails with "unauthorized" without asking the service', async () => {
    const store = newStore();
    store.session = makeSession('user-1', 10, -5);
    await expect(store.current()).rejects.toThrow('unauthorized');
    expect(fake.named('sessionRefresh')).toHaveLength(0);
    expect(store.signedIn).toBe(false);
  });
});

describe('sign-in and persistence', () => {
  it('keeps the session where the remember choice says and removes the other copy', async () => {
    const store = newStore();
    await store.signIn('  alice ', 'password1', false);
    expect(fake.named('authenticateEmail')[0]).toEqual(['authenticateEmail', 'alice', 'password1', false]);
    expect(sessionStorage.getItem(SESSION_KEY)).toContain('"remember":false');
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();

    await store.signIn('alice', 'password1', true);
    expect(localStorage.getItem(SESSION_KEY)).toContain('"remember":true');
    expect(sessionStorage.getItem(SESSION_KEY)).toBeNull();

    store.signOut();
    expect(fake.named('sessionLogout')).toHaveLength(1);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(store.status).toBe('offline');
  });

  it('registers with the trimmed e-mail and username, remembered', async () => {
    const store = newStore();
    await store.register(' a@b.io ', ' alice ', 'password1');
    expect(fake.named('authenticateEmail')[0]).toEqual([
      'authenticateEmail',
      'a@b.io',
      'password1',
      true,
      'alice',
    ]);
    expect(store.remember).toBe(true);
    expect(store.username).toBe('alice');
  });

  it('a second guest sign-in reuses the stored device id', async () => {
    const store = newStore();
    await store.guest();
    store.signOut();
    await store.guest();
    const ids = fake.named('authenticateDevice').map((c) => c[1]);
    expect(ids[0]).toBe(localStorage.getItem(DEVICE_KEY));
    expect(ids[1]).toBe(ids[0]);
  });

  it('a failed sign-in passes the service answer on and stays signed out', async () => {
    const store = newStore();
    const answer = new Response('{"message":"invalid_credentials"}', { status: 401 });
    fake.answers.authenticateEmail = () => {
      throw answer;
    };
    await expect(store.signIn('alice', 'nope', true)).rejects.toBe(answer);
    expect(store.signedIn).toBe(false);
  });

  it('tells guests from e-mail accounts', async () => {
    const store = newStore();
    fake.answers.getAccount = () => ({ user: { id: 'user-1' }, devices: [{ id: 'd' }] });
    await store.guest();
    expect(store.isGuest).toBe(true);
    fake.answers.getAccount = () => ({ user: { id: 'user-1' }, email: 'a@b.io', devices: [{ id: 'd' }] });
    await store.refreshAccount();
    expect(store.isGuest).toBe(false);
  });
});

describe('restore', () => {
  function stored(token: string, refresh: string, remember = true) {
    (remember ? localStorage : sessionStorage).setItem(
      SESSION_KEY,
      JSON.stringify({ token, refresh, remember }),
    );
  }

  it('is signed in and connects with a usable stored session', async () => {
    stored(makeToken('user-1', 7200), makeToken('user-1', 86_400), false);
    const store = newStore();
    expect(await store.restore()).toBe(true);
    expect(store.userId).toBe('user-1');
    expect(store.remember).toBe(false);
    await vi.waitFor(() => expect(store.status).toBe('online'));
  });

  it('stays signed in and "reconnecting" while the service is unreachable', async () => {
    stored(makeToken('user-1', 10), makeToken('user-1', 86_400));
    fake.answers.sessionRefresh = () => {
      throw new TypeError('Failed to fetch');
    };
    fake.socketsFail = true;
    const store = newStore();
    expect(await store.restore()).toBe(true);
    expect(store.signedIn).toBe(true);
    expect(store.status).toBe('reconnecting');
    expect(localStorage.getItem(SESSION_KEY)).not.toBeNull();
  });

  it.each([
    ['the service refuses the refresh', () => new Response('{}', { status: 401 }), 86_400],
    ['the refresh token has expired', () => new TypeError('unreached'), -1],
  ])('forgets the stored session when %s', async (_what, failure, refreshLeft) => {
    stored(makeToken('user-1', 10), makeToken('user-1', refreshLeft));
    fake.answers.sessionRefresh = () => {
      throw failure();
    };
    const store = newStore();
    expect(await store.restore()).toBe(false);
    expect(store.signedIn).toBe(false);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it('answers false without a stored session, and with an unreadable one', async () => {
    localStorage.setItem(SESSION_KEY, '{not json');
    expect(await newStore().restore()).toBe(false);
  });
});

describe('reconnecting', () => {
  it.each([
    [0, 0, 500],
    [0, 0.999, 1000],
    [1, 0, 1000],
    [1, 0.5, 1500],
    [4, 0.5, 12_000],
    [5, 0, 15_000],
    [12, 0.5, 22_500],
  ])('attempt %i with r=%f waits %i ms', (n, r, ms) => {
    expect(reconnectDelay(n, r)).toBe(ms);
  });

  it('retries a failed open after the back-off delay, and not before', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    fake.socketsFail = true;
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200); // the 150 ms question to other windows
    expect(fake.connects).toHaveLength(1);
    expect(store.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(499 - 50);
    expect(fake.connects).toHaveLength(1);
    fake.socketsFail = false;
    await vi.advanceTimersByTimeAsync(50 + 151);
    expect(fake.connects).toHaveLength(2);
    expect(store.status).toBe('online');
  });

  it('reconnects after a lost connection, and stops on the takeover reason', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    expect(store.status).toBe('online');

    last().lose('going away');
    expect(store.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(500 + 151);
    expect(store.status).toBe('online');

    last().lose('Server-side session disconnect');
    expect(store.status).toBe('replaced');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.connects).toHaveLength(2);
  });

  it('a takeover notice (code -7) is not passed on and makes the next close final', async () => {
    vi.useFakeTimers();
    const store = newStore();
    const seen = vi.fn();
    store.on('notification', seen);
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    const sock = last();
    sock.onnotification({ code: -2 });
    sock.onnotification({ code: -7 });
    expect(seen).toHaveBeenCalledTimes(1);
    sock.lose('');
    expect(store.status).toBe('replaced');
  });

  it('fans events out to handlers that outlive the socket', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const store = newStore();
    const data = vi.fn();
    const connected = vi.fn();
    store.on('matchdata', data);
    const off = store.on('connected', connected);
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    last().lose('');
    await vi.advanceTimersByTimeAsync(700);
    last().onmatchdata({ op_code: 3 });
    expect(data).toHaveBeenCalledWith({ op_code: 3 });
    expect(connected).toHaveBeenCalledTimes(2);
    off();
    last().lose('');
    await vi.advanceTimersByTimeAsync(700);
    expect(connected).toHaveBeenCalledTimes(2);
  });

  it('fails over to another node from the fourth attempt when the node in use is down', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const fetchMock = serveFetch({
      'http://a.test/': () => {
        throw new TypeError('down');
      },
      'http://b.test/kest/ready': 200,
      'http://b.test/kest/nodes': { nodes: [] },
    });
    const store = newStore();
    store.nodes = [
      { name: 'a', url: 'http://a.test' },
      { name: 'b', url: 'http://b.test' },
    ];
    store.node = 'a';
    endpoint.host = 'a.test';
    fake.socketsFail = true;
    await store.signIn('alice', 'password1', true);
    // Attempts 0, 1 and 2 wait 500, 1000 and 2000 ms and stay on the node.
    await vi.advanceTimersByTimeAsync(200 + 500 + 200 + 1000 + 200 + 2000 + 200);
    expect(fake.connects.map((s) => s.host)).toEqual(['a.test', 'a.test', 'a.test', 'a.test']);
    expect(fetchMock.mock.calls.some(([u]) => String(u).includes('/healthcheck'))).toBe(false);
    fake.socketsFail = false;
    await vi.advanceTimersByTimeAsync(4000 + 200);
    expect(fetchMock.mock.calls.some(([u]) => String(u) === 'http://a.test/healthcheck')).toBe(true);
    expect(last().host).toBe('b.test');
    expect(store.node).toBe('b');
    expect(sessionStorage.getItem(NODE_KEY)).toBe('b');
    expect(localStorage.getItem(PREFERRED_NODE_KEY)).toBeNull();
    expect(store.status).toBe('online');
  });

  it('stays on a node whose health check answers, however often the socket fails', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    serveFetch({ 'http://a.test/healthcheck': 200, 'http://b.test/': 200 });
    const store = newStore();
    store.nodes = [
      { name: 'a', url: 'http://a.test' },
      { name: 'b', url: 'http://b.test' },
    ];
    store.node = 'a';
    endpoint.host = 'a.test';
    fake.socketsFail = true;
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(fake.connects.length).toBeGreaterThan(5);
    expect(new Set(fake.connects.map((s) => s.host))).toEqual(new Set(['a.test']));
  });

  it('requireSocket fails with "session_replaced" when replaced and "network_error" when unreachable', async () => {
    vi.useFakeTimers();
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    last().lose('server-side session disconnect');
    await expect(store.requireSocket()).rejects.toThrow('session_replaced');
    store.signOut();
    await store.signIn('alice', 'password1', true);
    fake.socketsFail = true;
    await vi.advanceTimersByTimeAsync(200);
    const attempt = store.requireSocket();
    const check = expect(attempt).rejects.toThrow('network_error');
    await vi.advanceTimersByTimeAsync(200);
    await check;
  });
});

describe('windows of the same user', () => {
  async function signedInStore(uid: string) {
    const store = newStore();
    fake.uid = uid;
    await store.signIn(uid, 'password1', true);
    await vi.waitFor(() => expect(['online', 'replaced']).toContain(store.status));
    return store;
  }

  it('the second window yields to the first, and "Use here" moves the connection', async () => {
    const first = await signedInStore('user-1');
    expect(first.status).toBe('online');
    const second = await signedInStore('user-1');
    expect(second.status).toBe('replaced');
    expect(second.socket).toBeNull();

    await second.takeOver();
    expect(second.status).toBe('online');
    await vi.waitFor(() => expect(first.status).toBe('replaced'));
    expect(first.socket).toBeNull();
  });

  it('windows of different users never answer each other', async () => {
    const first = await signedInStore('user-1');
    const second = await signedInStore('user-2');
    expect(first.status).toBe('online');
    expect(second.status).toBe('online');
  });
});

describe('identity change', () => {
  it.each([
    ['another user', makeToken('user-2', 7200), true],
    ['the same user', makeToken('user-1', 7200), false],
    ['an unreadable value', 'x', true],
  ])('a session stored by another window for %s sets identityChanged: %s', async (_w, token, changed) => {
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    const newValue = JSON.stringify({ token, refresh: token, remember: true });
    window.dispatchEvent(new StorageEvent('storage', { key: SESSION_KEY, newValue }));
    expect(store.identityChanged).toBe(changed);
  });
});

describe('account operations', () => {
  it.each([
    ['a short new password', ['old', 'short', 'short'], 'invalid_password'],
    ['a differing repetition', ['old', 'password1', 'password2'], 'password_mismatch'],
  ])('refuses %s before any request', async (_w, args, key) => {
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    await expect(store.changePassword(args[0]!, args[1]!, args[2]!)).rejects.toThrow(key);
    expect(fake.named('rpc')).toHaveLength(0);
  });

  it('reports a refused current password as "wrong_current_password"', async () => {
    const store = newStore();
    await store.signIn('alice', 'password1', true);
    fake.answers.rpc = () => {
      throw new Response('{"message":"invalid_credentials"}', { status: 401 });
    };
    await expect(store.changePassword('old', 'password1', 'password1')).rejects.toThrow(
      'wrong_current_password',
    );
    expect(store.signedIn).toBe(true);
  });
});
