import { describe, expect, it, vi } from 'vitest';
import { serveFetch } from '../fake-fetch';
import { fakeService } from './fake-client';
import { NODE_KEY, PREFERRED_NODE_KEY, SESSION_KEY, reconnectDelay, useNodeStore } from './index';
import type { ServiceNode } from '../wire';

const svc = fakeService();
const A: ServiceNode = { name: 'a', url: 'http://a.test' };
const B: ServiceNode = { name: 'b', url: 'http://b.test' };

/** Both nodes known, the first in use. */
function onNodes(first: ServiceNode, ...others: ServiceNode[]): void {
  const nodes = useNodeStore();
  nodes.nodes = [first, ...others];
  nodes.use(first);
}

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
    svc.fake.socketsFail = true;
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200); // the 150 ms question to other windows
    expect(svc.fake.connects).toHaveLength(1);
    expect(store.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(499 - 50);
    expect(svc.fake.connects).toHaveLength(1);
    svc.fake.socketsFail = false;
    await vi.advanceTimersByTimeAsync(50 + 151);
    expect(svc.fake.connects).toHaveLength(2);
    expect(store.status).toBe('online');
  });

  it('reconnects after a lost connection, and stops on the takeover reason', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    expect(store.status).toBe('online');

    svc.last().lose('going away');
    expect(store.status).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(500 + 151);
    expect(store.status).toBe('online');

    svc.last().lose('Server-side session disconnect');
    await vi.waitFor(() => expect(store.status).toBe('replaced'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.fake.connects).toHaveLength(2);
    expect(store.signedIn).toBe(true);
  });

  it('a takeover notice (code -7) is not passed on and makes the next close final', async () => {
    vi.useFakeTimers();
    const store = svc.newStore();
    const seen = vi.fn();
    store.on('notification', seen);
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    const sock = svc.last();
    sock.onnotification({ code: -2 });
    sock.onnotification({ code: -7 });
    expect(seen).toHaveBeenCalledTimes(1);
    sock.lose('');
    expect(store.status).toBe('replaced');
  });

  it('after a takeover notice, the server-side disconnect is final at once, with no refresh asked', async () => {
    vi.useFakeTimers();
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    svc.last().onnotification({ code: -7 });
    svc.last().lose('server-side session disconnect');
    expect(store.status).toBe('replaced');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.fake.named('sessionRefresh')).toHaveLength(0);
    expect(svc.fake.connects).toHaveLength(1);
  });

  it('fans events out to handlers that outlive the socket', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const store = svc.newStore();
    const data = vi.fn();
    const connected = vi.fn();
    store.on('matchdata', data);
    const off = store.on('connected', connected);
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    svc.last().lose('');
    await vi.advanceTimersByTimeAsync(700);
    svc.last().onmatchdata({ op_code: 3 });
    expect(data).toHaveBeenCalledWith({ op_code: 3 });
    expect(connected).toHaveBeenCalledTimes(2);
    off();
    svc.last().lose('');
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
    const store = svc.newStore();
    onNodes(A, B);
    svc.fake.socketsFail = true;
    await store.signIn('alice', 'password1', true);
    // Attempts 0, 1 and 2 wait 500, 1000 and 2000 ms and stay on the node.
    await vi.advanceTimersByTimeAsync(200 + 500 + 200 + 1000 + 200 + 2000 + 200);
    expect(svc.fake.connects.map((s) => s.host)).toEqual(['a.test', 'a.test', 'a.test', 'a.test']);
    expect(fetchMock.mock.calls.some(([u]) => String(u).includes('/healthcheck'))).toBe(false);
    svc.fake.socketsFail = false;
    await vi.advanceTimersByTimeAsync(4000 + 200);
    expect(fetchMock.mock.calls.some(([u]) => String(u) === 'http://a.test/healthcheck')).toBe(true);
    expect(svc.last().host).toBe('b.test');
    expect(useNodeStore().node).toBe('b');
    expect(sessionStorage.getItem(NODE_KEY)).toBe('b');
    expect(localStorage.getItem(PREFERRED_NODE_KEY)).toBeNull();
    expect(store.status).toBe('online');
  });

  it('stays on a node whose health check answers, however often the socket fails', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    serveFetch({ 'http://a.test/healthcheck': 200, 'http://b.test/': 200 });
    const store = svc.newStore();
    onNodes(A, B);
    svc.fake.socketsFail = true;
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(svc.fake.connects.length).toBeGreaterThan(5);
    expect(new Set(svc.fake.connects.map((s) => s.host))).toEqual(new Set(['a.test']));
  });

  // Right after sign-in every screen asks for the socket while the sign-in's own open is under
  // way: they all get that one socket; none starts another open that cancels the first.
  it.each([
    ['the sign-in', 'online'],
    ['a failed open', 'reconnecting'],
  ])('requireSocket callers wait for the open under way: %s', async (_name, status) => {
    vi.useFakeTimers();
    const store = svc.newStore();
    svc.fake.socketsFail = status !== 'online';
    await store.signIn('alice', 'password1', true);
    const asked = [store.requireSocket(), store.requireSocket(), store.requireSocket()].map((p) =>
      p.then(
        (s) => s,
        (e: Error) => e.message,
      ),
    );
    await vi.advanceTimersByTimeAsync(200);
    const got = await Promise.all(asked);
    expect(svc.fake.connects).toHaveLength(1);
    expect(store.status).toBe(status);
    expect(got).toEqual(status === 'online' ? [svc.last(), svc.last(), svc.last()] : Array(3).fill('network_error'));
    svc.fake.socketsFail = false;
  });

  it('requireSocket fails with "session_replaced" when replaced and "network_error" when unreachable', async () => {
    vi.useFakeTimers();
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    svc.last().lose('server-side session disconnect');
    await vi.waitFor(() => expect(store.status).toBe('replaced'));
    await expect(store.requireSocket()).rejects.toThrow('session_replaced');
    store.signOut();
    await store.signIn('alice', 'password1', true);
    svc.fake.socketsFail = true;
    await vi.advanceTimersByTimeAsync(200);
    const attempt = store.requireSocket();
    const check = expect(attempt).rejects.toThrow('network_error');
    await vi.advanceTimersByTimeAsync(200);
    await check;
  });
});

describe('a session the service ended', () => {
  it.each([
    ['code 4001', 4001, ''],
    ['the reason "session revoked"', 1000, 'session revoked'],
  ])('a close with %s signs out with a notice and never reconnects', async (_what, code, reason) => {
    vi.useFakeTimers();
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    expect(store.status).toBe('online');
    svc.last().ondisconnect({ code, reason });
    expect(store.signedIn).toBe(false);
    expect(store.status).toBe('offline');
    expect(store.endedBy).toBe('session_revoked');
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.fake.connects).toHaveLength(1);
    expect(svc.fake.named('sessionLogout')).toHaveLength(0);
  });

  // How each host refuses a token: ours with a key, Nakama with sentences.
  const REFUSALS = [
    ['our service', '{"error":"unauthorized","message":"unauthorized","code":16}', '{"message":"unauthorized"}'],
    ['Nakama', '{"code":16,"message":"Auth token invalid","details":[]}', '{"code":16,"message":"Refresh token invalid or expired.","details":[]}'],
  ] as const;

  it.each(REFUSALS)(
    'a server-side disconnect without a takeover notice, whose refresh %s refuses, signs out as revoked',
    async (_host, _call, refresh) => {
      vi.useFakeTimers();
      const store = svc.newStore();
      await store.signIn('alice', 'password1', true);
      await vi.advanceTimersByTimeAsync(200);
      svc.fake.answers.sessionRefresh = () => {
        throw new Response(refresh, { status: 401 });
      };
      svc.last().ondisconnect({ code: 1000, reason: 'server-side session disconnect' });
      await vi.waitFor(() => expect(store.signedIn).toBe(false));
      expect(store.endedBy).toBe('session_revoked');
      expect(store.status).toBe('offline');
      expect(localStorage.getItem(SESSION_KEY)).toBeNull();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(svc.fake.connects).toHaveLength(1);
      expect(svc.fake.named('sessionRefresh')).toHaveLength(1);
      expect(svc.fake.named('sessionLogout')).toHaveLength(0);
    },
  );

  it.each([
    ['renews it', () => undefined],
    [
      'cannot be reached',
      () => {
        throw new TypeError('Failed to fetch');
      },
    ],
  ])('the same close, when the service %s, leaves the connection to the other sign-in', async (_w, answer) => {
    vi.useFakeTimers();
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    if (answer) svc.fake.answers.sessionRefresh = answer;
    const before = store.session;
    svc.last().lose('server-side session disconnect');
    await vi.waitFor(() => expect(store.status).toBe('replaced'));
    expect(store.signedIn).toBe(true);
    expect(store.session).toBe(before);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.fake.connects).toHaveLength(1);
  });

  it.each([
    ['renewal', (s: unknown) => s],
    [
      'refusal',
      () => {
        throw new Response('{"message":"unauthorized"}', { status: 401 });
      },
    ],
  ])('a sign-out while the refresh is asked is not undone by its %s', async (_w, outcome) => {
    vi.useFakeTimers();
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    let answer: (() => void) | null = null;
    svc.fake.answers.sessionRefresh = (s) =>
      new Promise((resolve, fail) => {
        answer = () => {
          try {
            resolve(outcome(s));
          } catch (e) {
            fail(e);
          }
        };
      });
    svc.last().lose('server-side session disconnect');
    await vi.waitFor(() => expect(answer).not.toBeNull());
    store.signOut();
    answer!();
    await vi.advanceTimersByTimeAsync(1000);
    expect([store.status, store.endedBy, store.signedIn]).toEqual(['offline', '', false]);
  });

  it.each(REFUSALS)('an open refused while %s no longer takes the tokens ends the sign-in', async (_host, call, refresh) => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    svc.fake.answers.getAccount = () => {
      throw new Response(call, { status: 401 });
    };
    svc.fake.answers.sessionRefresh = () => {
      throw new Response(refresh, { status: 401 });
    };
    svc.fake.socketsFail = true;
    svc.last().lose('');
    await vi.advanceTimersByTimeAsync(500 + 200);
    expect(store.signedIn).toBe(false);
    expect(store.endedBy).toBe('session_revoked');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(svc.fake.connects).toHaveLength(2);
  });

  it('an open that fails because the service is down keeps the user signed in', async () => {
    vi.useFakeTimers();
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    await vi.advanceTimersByTimeAsync(200);
    svc.fake.answers.getAccount = () => {
      throw new TypeError('Failed to fetch');
    };
    svc.fake.socketsFail = true;
    svc.last().lose('');
    await vi.advanceTimersByTimeAsync(500 + 1000 + 2000 + 600);
    expect(store.signedIn).toBe(true);
    expect(store.status).toBe('reconnecting');
    expect(store.endedBy).toBe('');
  });
});
