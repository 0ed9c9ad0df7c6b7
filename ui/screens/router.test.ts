import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { createMemoryHistory } from 'vue-router';
import { createAppRouter, isBare, sectionOf, shellHooks } from './router';
import { documentTitle } from './title';
import { returnAddress } from './returnAddress';
import { useSessionStore } from '../services/session';
import { makeSession } from '../services/session/fake-client';
import { setLocale } from '../services/catalogue';

let session: ReturnType<typeof useSessionStore>;
let restore: ReturnType<typeof vi.fn>;

function setup(signedIn: boolean) {
  setActivePinia(createPinia());
  session = useSessionStore();
  restore = vi.fn(async () => {
    if (signedIn) session.session = makeSession('user-1');
    return signedIn;
  });
  session.restore = restore as unknown as typeof session.restore;
  return createAppRouter(createMemoryHistory());
}

beforeEach(() => setLocale('en'));
afterEach(() => {
  session?.dispose();
  vi.restoreAllMocks();
});

describe('router guard', () => {
  it.each([
    [false, '/', '/login'],
    [true, '/', '/lobby'],
    [false, '/maps', '/login?next=/maps'],
    [false, '/stats/u-9?tab=history', '/login?next=/stats/u-9?tab=history'],
    [true, '/login', '/lobby'],
    [true, '/register', '/lobby'],
    [false, '/forgot', '/forgot'],
    [false, '/campaign', '/solo'],
    [false, '/lan', '/solo'],
    [true, '/quick-match', '/lobby?mode=match'],
    [false, '/leaderboard', '/leaderboard'],
    [true, '/no/such/page', '/no/such/page'],
  ])('signed in %s: %s lands on %s', async (signedIn, asked, landed) => {
    const router = setup(signedIn);
    await router.push(asked);
    expect(router.currentRoute.value.fullPath).toBe(landed);
    await router.push('/leaderboard');
    expect(restore).toHaveBeenCalledTimes(1);
  });

  it('keeps the unmatched path as the not-found route parameter', async () => {
    const router = setup(false);
    await router.push('/a/b');
    expect(router.currentRoute.value.name).toBe('not-found');
    expect(router.currentRoute.value.params.rest).toEqual(['a', 'b']);
  });

  it('does not wait for the restore on instant routes', async () => {
    const router = setup(false);
    restore.mockImplementation(() => new Promise(() => undefined));
    await router.push('/nowhere');
    expect(router.currentRoute.value.name).toBe('not-found');
  });

  it('opens the settings overlay and the friends rail without leaving the screen', async () => {
    const router = setup(true);
    const openSettings = vi.spyOn(shellHooks, 'openSettings');
    const openFriends = vi.spyOn(shellHooks, 'openFriends');
    await router.push('/rooms/r1.local');
    await router.push('/settings');
    await router.push('/friends?chat=u-2');
    expect(router.currentRoute.value.fullPath).toBe('/rooms/r1.local');
    expect(openSettings).toHaveBeenCalledWith('account');
    expect(openFriends).toHaveBeenCalledWith('u-2', true);
    await router.push('/leaderboard');
    await router.push({ path: '/friends', query: { chat: ['a', 'b'] } });
    expect(openFriends).toHaveBeenLastCalledWith('', false);
  });
});

describe('route facts', () => {
  it('names sections and bare routes', () => {
    expect(['lobby', 'room', 'solo', 'maps', 'replays', 'stats', 'stats-user', 'leaderboard', 'login'].map(sectionOf)).toEqual(
      ['play', 'play', 'solo', 'library', 'library', 'stats', 'stats', 'stats', ''],
    );
    expect(['login', 'register', 'forgot', 'not-found', undefined, 'lobby'].map(isBare)).toEqual([
      true, true, true, true, true, false,
    ]);
  });

  it.each([
    ['nav.lobby', 3, '(3) Lobby · KESTREL'],
    ['nav.lobby', 0, 'Lobby · KESTREL'],
    [undefined, 0, 'KESTREL'],
  ])('title of %s with %i waiting is "%s"', (key, waiting, title) => {
    expect(documentTitle(key, waiting)).toBe(title);
  });

  it.each([
    ['/rooms/r1.local', '/rooms/r1.local'],
    ['//evil.example/x', '/lobby'],
    ['https://evil.example/', '/lobby'],
    [['/maps'], '/lobby'],
    [undefined, '/lobby'],
  ])('return address of %j is %s', (next, to) => {
    expect(returnAddress(next)).toBe(to);
  });
});
