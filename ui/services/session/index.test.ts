import { describe, expect, it, vi } from 'vitest';
import { Session } from '@heroiclabs/nakama-js';
import { fakeService, makeSession, makeToken } from './fake-client';
import { DEVICE_KEY, SESSION_KEY } from './index';

const svc = fakeService();

describe('fresh sessions', () => {
  it.each([
    [59, 1],
    [61, 0],
  ])('a token with %i s left is refreshed %i times before use', async (left, refreshes) => {
    const store = svc.newStore();
    store.session = makeSession('user-1', left);
    const before = store.session.token;
    await store.rpc('stats.summary', { user_id: '' });
    expect(svc.fake.named('sessionRefresh')).toHaveLength(refreshes);
    const rpc = svc.fake.named('rpc')[0]!;
    expect((rpc[1] as Session).token === before).toBe(refreshes === 0);
  });

  it('a 401 during refresh signs out locally without calling logout', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    store.session = makeSession('user-1', 10);
    svc.fake.answers.sessionRefresh = () => {
      throw new Response('{}', { status: 401 });
    };
    await expect(store.current()).rejects.toMatchObject({ status: 401 });
    expect(store.signedIn).toBe(false);
    expect(store.status).toBe('offline');
    expect(svc.fake.named('sessionLogout')).toHaveLength(0);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it('an expired refresh token fails with "unauthorized" without asking the service', async () => {
    const store = svc.newStore();
    store.session = makeSession('user-1', 10, -5);
    await expect(store.current()).rejects.toThrow('unauthorized');
    expect(svc.fake.named('sessionRefresh')).toHaveLength(0);
    expect(store.signedIn).toBe(false);
  });
});

describe('sign-in and persistence', () => {
  it('keeps the session where the remember choice says and removes the other copy', async () => {
    const store = svc.newStore();
    await store.signIn('  alice ', 'password1', false);
    expect(svc.fake.named('authenticateEmail')[0]).toEqual(['authenticateEmail', '', 'password1', false, 'alice']);
    expect(sessionStorage.getItem(SESSION_KEY)).toContain('"remember":false');
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();

    await store.signIn('alice', 'password1', true);
    expect(localStorage.getItem(SESSION_KEY)).toContain('"remember":true');
    expect(sessionStorage.getItem(SESSION_KEY)).toBeNull();

    store.signOut();
    expect(svc.fake.named('sessionLogout')).toHaveLength(1);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(store.status).toBe('offline');
  });

  it('registers with the trimmed e-mail and username, remembered', async () => {
    const store = svc.newStore();
    await store.register(' a@b.io ', ' alice ', 'password1');
    expect(svc.fake.named('authenticateEmail')[0]).toEqual([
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
    const store = svc.newStore();
    await store.guest();
    store.signOut();
    await store.guest();
    const ids = svc.fake.named('authenticateDevice').map((c) => c[1]);
    expect(ids[0]).toBe(localStorage.getItem(DEVICE_KEY));
    expect(ids[1]).toBe(ids[0]);
  });

  it('a failed sign-in passes the service answer on and stays signed out', async () => {
    const store = svc.newStore();
    const answer = new Response('{"message":"invalid_credentials"}', { status: 401 });
    svc.fake.answers.authenticateEmail = () => {
      throw answer;
    };
    await expect(store.signIn('alice', 'nope', true)).rejects.toBe(answer);
    expect(store.signedIn).toBe(false);
  });

  it('tells guests from e-mail accounts', async () => {
    const store = svc.newStore();
    svc.fake.answers.getAccount = () => ({ user: { id: 'user-1' }, devices: [{ id: 'd' }] });
    await store.guest();
    expect(store.isGuest).toBe(true);
    svc.fake.answers.getAccount = () => ({ user: { id: 'user-1' }, email: 'a@b.io', devices: [{ id: 'd' }] });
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
    const store = svc.newStore();
    expect(await store.restore()).toBe(true);
    expect(store.userId).toBe('user-1');
    expect(store.remember).toBe(false);
    await vi.waitFor(() => expect(store.status).toBe('online'));
  });

  it('stays signed in and "reconnecting" while the service is unreachable', async () => {
    stored(makeToken('user-1', 10), makeToken('user-1', 86_400));
    svc.fake.answers.sessionRefresh = () => {
      throw new TypeError('Failed to fetch');
    };
    svc.fake.socketsFail = true;
    const store = svc.newStore();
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
    svc.fake.answers.sessionRefresh = () => {
      throw failure();
    };
    const store = svc.newStore();
    expect(await store.restore()).toBe(false);
    expect(store.signedIn).toBe(false);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it('answers false without a stored session, and with an unreadable one', async () => {
    localStorage.setItem(SESSION_KEY, '{not json');
    expect(await svc.newStore().restore()).toBe(false);
  });
});

describe('identity change', () => {
  it.each([
    ['another user', makeToken('user-2', 7200), true],
    ['the same user', makeToken('user-1', 7200), false],
    ['an unreadable value', 'x', true],
  ])('a session stored by another window for %s sets identityChanged: %s', async (_w, token, changed) => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    const newValue = JSON.stringify({ token, refresh: token, remember: true });
    window.dispatchEvent(new StorageEvent('storage', { key: SESSION_KEY, newValue }));
    expect(store.identityChanged).toBe(changed);
  });
});

describe('account operations', () => {
  type Store = ReturnType<typeof svc.newStore>;
  const long = '玩'.repeat(24) + 'x'; // 25 characters, 73 bytes
  it.each([
    ['a short new password', (s: Store) => s.changePassword('old', 'short', 'short'), 'invalid_password'],
    ['a new password over 72 bytes', (s: Store) => s.changePassword('old', long, long), 'password_too_long'],
    ['a differing repetition', (s: Store) => s.changePassword('old', 'password1', 'password2'), 'password_mismatch'],
    ['linking with a password over 72 bytes', (s: Store) => s.linkEmail('a@b.cd', long), 'password_too_long'],
    ['linking with a short password', (s: Store) => s.linkEmail('a@b.cd', 'short'), 'invalid_password'],
    ['signing up with a password over 72 bytes', (s: Store) => s.register('a@b.cd', 'Ace', long), 'password_too_long'],
  ])('refuses %s before any request', async (_w, operation, key) => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    const before = svc.fake.calls.length;
    await expect(operation(store)).rejects.toThrow(key);
    expect(svc.fake.calls.slice(before)).toEqual([]);
    expect(store.signedIn).toBe(true);
  });

  it('sends a password of exactly 72 bytes', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    const fits = '玩'.repeat(24);
    await store.changePassword('old', fits, fits);
    expect(svc.fake.named('rpc').at(-1)).toEqual([
      'rpc',
      expect.anything(),
      'account.change_password',
      { current: 'old', password: fits },
    ]);
  });

  it('reports a refused current password as "wrong_current_password"', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    svc.fake.answers.rpc = () => {
      throw new Response('{"message":"invalid_credentials"}', { status: 401 });
    };
    await expect(store.changePassword('old', 'password1', 'password1')).rejects.toThrow(
      'wrong_current_password',
    );
    expect(store.signedIn).toBe(true);
  });
});

describe('calls the service refuses as "unauthorized"', () => {
  const unauthorized = () => new Response('{"message":"unauthorized"}', { status: 401 });

  it('refreshes once and tries again; the user stays signed in', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    let calls = 0;
    svc.fake.answers.rpc = () => {
      calls += 1;
      if (calls === 1) throw unauthorized();
      return { payload: { games: 3 } };
    };
    await expect(store.rpc('stats.summary', { user_id: '' })).resolves.toEqual({ games: 3 });
    expect(svc.fake.named('sessionRefresh')).toHaveLength(1);
    expect(store.signedIn).toBe(true);
    expect(store.endedBy).toBe('');
  });

  it('signs out with a notice when the refresh is refused too', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    svc.fake.answers.rpc = () => {
      throw unauthorized();
    };
    svc.fake.answers.sessionRefresh = () => {
      throw unauthorized();
    };
    await expect(store.rpc('stats.summary', { user_id: '' })).rejects.toThrow('session_revoked');
    expect(store.signedIn).toBe(false);
    expect(store.endedBy).toBe('session_revoked');
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it('passes the failure on and stays signed in when the refresh cannot reach the service', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    const answer = unauthorized();
    svc.fake.answers.rpc = () => {
      throw answer;
    };
    svc.fake.answers.sessionRefresh = () => {
      throw new TypeError('Failed to fetch');
    };
    await expect(store.rpc('stats.summary', { user_id: '' })).rejects.toBe(answer);
    expect(store.signedIn).toBe(true);
  });

  it('a wrong current password (401 "invalid_credentials") is no revocation', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    svc.fake.answers.rpc = () => {
      throw new Response('{"message":"invalid_credentials"}', { status: 401 });
    };
    await expect(store.changePassword('old', 'password1', 'password1')).rejects.toThrow(
      'wrong_current_password',
    );
    expect(svc.fake.named('sessionRefresh')).toHaveLength(0);
    expect(store.signedIn).toBe(true);
  });

  it('a refresh refused when the token runs out ends the sign-in as expired', async () => {
    const store = svc.newStore();
    await store.signIn('alice', 'password1', true);
    store.session = makeSession('user-1', 10);
    svc.fake.answers.sessionRefresh = () => {
      throw unauthorized();
    };
    await expect(store.current()).rejects.toMatchObject({ status: 401 });
    expect(store.endedBy).toBe('unauthorized');
  });
});

describe('server configuration', () => {
  it('is read once for start-up, read again on request, and a failed re-read keeps the last one', async () => {
    const answers: (object | 'fail')[] = [{ ranked_queues: [] }, { ranked_queues: ['1v1'] }, 'fail'];
    const fetchMock = vi.fn(async (input: string) => {
      expect(String(input)).toMatch(/\/kest\/config$/);
      const answer = answers.shift();
      if (!answer || answer === 'fail') throw new TypeError('Failed to fetch');
      return new Response(JSON.stringify(answer));
    });
    vi.stubGlobal('fetch', fetchMock);
    const store = svc.newStore();
    expect(await store.loadConfig()).toEqual({ ranked_queues: [] });
    expect(await store.loadConfig()).toEqual({ ranked_queues: [] });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(await store.refreshConfig()).toEqual({ ranked_queues: ['1v1'] });
    expect(store.config).toEqual({ ranked_queues: ['1v1'] });
    expect(await store.refreshConfig()).toEqual({ ranked_queues: ['1v1'] });
    expect(store.config).toEqual({ ranked_queues: ['1v1'] });
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });
});
