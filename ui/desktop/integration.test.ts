import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { computed, nextTick, toRef } from 'vue';
import { createMemoryHistory } from 'vue-router';
import {
  externalUrl,
  installDesktopIntegration,
  isReloadKey,
  requestClose,
  resetInstalledForTest,
} from './integration';
import { useGameStore, type Phase as GamePhase } from '../game/game';
import { useRoomStore } from '../services/room';
import { useMatchmakingStore } from '../services/matchmaking';
import { useDesktopStore } from './desktop';
import { useSessionStore } from '../services/session';
import { useConfirmStore } from '../app/confirm';
import { createAppRouter } from '../screens/router';
import { setLocale } from '../services/catalogue';

type Handler = (payload: unknown) => void;

function fakeHost() {
  const calls: [string, unknown][] = [];
  const handlers = new Map<string, Handler>();
  window.kestrelHost = {
    invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      return null;
    }),
    listen: vi.fn(async (event: string, handler: Handler) => {
      calls.push([`listen ${event}`, undefined]);
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
  const names = () => calls.map((c) => c[0]);
  const lastTray = () => calls.filter((c) => c[0] === 'kest_set_tray').at(-1)?.[1] as
    | { labels: { status: string; search: string | null; open: string; quit: string } }
    | undefined;
  return { calls, handlers, names, lastTray, clear: () => (calls.length = 0) };
}

// The game, room and matchmaking state the watchers read: the real stores, driven by the test.
function world() {
  const game = useGameStore();
  const room = useRoomStore();
  const matchmaking = useMatchmakingStore();
  game.resources = { ready: true };
  const stop = vi.spyOn(game, 'stop').mockImplementation(() => undefined);
  const reset = vi.spyOn(game, 'reset').mockImplementation(() => {
    game.phase = 'idle';
  });
  const ended = computed({
    get: () => room.ended?.game_id ?? '',
    set: (id: string) => (room.ended = id ? { game_id: id, status: 'finished' } : null),
  });
  const inRoom = computed({ get: () => room.roomId !== '', set: (v: boolean) => (room.roomId = v ? 'r1.a' : '') });
  const searching = computed({ get: () => matchmaking.ticket !== '', set: (v: boolean) => (matchmaking.ticket = v ? 't1' : '') });
  const filesReady = computed({ get: () => game.resources.ready, set: (ready: boolean) => (game.resources = { ready }) });
  return { phase: toRef(game, 'phase'), gameId: toRef(game, 'gameId'), ended, inRoom, searching, filesReady, stop, reset };
}

function signIn(name = 'ada'): void {
  const session = useSessionStore();
  (session as unknown as { session: unknown }).session = { user_id: 'u1', username: name };
}

async function install() {
  const host = fakeHost();
  const w = world();
  const router = createAppRouter(createMemoryHistory());
  await installDesktopIntegration(router);
  return { host, w, router };
}

beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
  localStorage.clear();
  setLocale('en');
});

afterEach(() => {
  resetInstalledForTest();
  vi.useRealTimers();
  delete window.kestrelHost;
  vi.restoreAllMocks();
});

describe('installDesktopIntegration', () => {
  it('listens before reporting ready, and reports ready last', async () => {
    const { host } = await install();
    const names = host.names();
    expect(names.at(-1)).toBe('kest_page_ready');
    expect(names).toContain('listen kest://tray');
    expect(names.indexOf('listen kest://close-requested')).toBeLessThan(names.indexOf('kest_page_ready'));
    expect(document.documentElement.classList.contains('desktop')).toBe(true);
  });

  it('does nothing outside the launcher', async () => {
    await expect(installDesktopIntegration(createAppRouter(createMemoryHistory()))).resolves.toBeUndefined();
  });
});

describe('game phase watchers', () => {
  type Step = [GamePhase | number, string[]?];
  // Each step moves the phase or lets time pass, then names the window calls seen since the last step.
  const cases: [string, boolean, Step[]][] = [
    ['hides 2 s after running', true, [['spawning'], ['running'], [1999, []], [1, ['kest_hide']]]],
    ['a game failing within 2 s never hides', true, [['running'], [1500], ['error', ['kest_show']], [5000, []]]],
    ['hideOnPlay off never hides', false, [['running'], [5000, []]]],
    ['ending from running shows the window', true, [['running'], [3000, ['kest_hide']], ['finished', ['kest_show']]]],
    ['spawning that fails shows nothing', true, [['spawning'], ['error', []], [3000, []]]],
  ];

  it.each(cases)('%s', async (_name, hideOnPlay, steps) => {
    const { host, w } = await install();
    useDesktopStore().hideOnPlay = hideOnPlay;
    host.clear();
    for (const [what, expected] of steps) {
      if (typeof what === 'number') vi.advanceTimersByTime(what);
      else w.phase.value = what;
      const seen = host.names().filter((n) => n === 'kest_hide' || n === 'kest_show');
      if (expected) expect(seen).toEqual(expected);
      host.clear();
    }
  });

  it('marks inGame and gameSince', async () => {
    const { w } = await install();
    const desktop = useDesktopStore();
    vi.setSystemTime(123_456);
    w.phase.value = 'spawning';
    expect([desktop.inGame, desktop.gameSince]).toEqual([true, 0]);
    w.phase.value = 'running';
    expect([desktop.inGame, desktop.gameSince]).toEqual([true, 123_456]);
    w.phase.value = 'finished';
    expect(desktop.inGame).toBe(false);
  });

  it('resets the game 1500 ms after finished', async () => {
    const { w } = await install();
    w.phase.value = 'running';
    w.phase.value = 'finished';
    vi.advanceTimersByTime(1499);
    expect(w.reset).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(w.reset).toHaveBeenCalledOnce();
  });

  // The next game may start within the 1.5 s: the late reset would clear it while it spawns.
  it.each([
    ['spawning', ['spawning']],
    ['running', ['spawning', 'running']],
    ['finished again, reset 1500 ms after its own end', ['spawning', 'running', 'finished']],
  ] as [string, GamePhase[]][])('a new launch within the reset time: %s', async (_name, next) => {
    const { w } = await install();
    w.phase.value = 'running';
    w.phase.value = 'finished';
    vi.advanceTimersByTime(1000);
    for (const phase of next) w.phase.value = phase;
    vi.advanceTimersByTime(1499);
    expect(w.reset).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(w.reset).toHaveBeenCalledTimes(next.at(-1) === 'finished' ? 1 : 0);
  });

  const stops: [string, (w: ReturnType<typeof world>) => void, boolean][] = [
    ['the engine runs on', () => undefined, true],
    ['the engine ended first', (w) => (w.phase.value = 'finished'), false],
    ['another game id', (w) => (w.gameId.value = 'bb-2'), false],
  ];
  it.each(stops)('service ended the game, %s', async (_name, meanwhile, stopped) => {
    const { w } = await install();
    w.gameId.value = 'aa-1';
    w.phase.value = 'running';
    w.ended.value = 'aa-1';
    vi.advanceTimersByTime(10_000);
    meanwhile(w);
    vi.advanceTimersByTime(10_000);
    expect(w.stop).toHaveBeenCalledTimes(stopped ? 1 : 0);
  });

  it('does not stop when the service ended a different game', async () => {
    const { w } = await install();
    w.gameId.value = 'aa-1';
    w.phase.value = 'running';
    w.ended.value = 'cc-9';
    vi.advanceTimersByTime(30_000);
    expect(w.stop).not.toHaveBeenCalled();
  });
});

describe('tray', () => {
  it('signed out reads KESTREL without search', async () => {
    const { host } = await install();
    expect(host.lastTray()?.labels).toEqual({ status: 'KESTREL', open: 'Open KESTREL', search: null, quit: 'Quit' });
  });

  it.each([
    ['online', {}, 'ada · Online', 'Find a 1v1 match'],
    ['in game', { phase: 'running' }, 'ada · In game', null],
    ['searching', { searching: true }, 'ada · Searching', null],
    ['in a room', { inRoom: true }, 'ada · In a room', null],
    ['files not ready', { filesReady: false }, 'ada · Online', null],
  ] as const)('signed in, %s', async (_name, set, status, search) => {
    const { host, w } = await install();
    signIn();
    if ('phase' in set) w.phase.value = set.phase;
    if ('searching' in set) w.searching.value = set.searching;
    if ('inRoom' in set) w.inRoom.value = set.inRoom;
    if ('filesReady' in set) w.filesReady.value = set.filesReady;
    await nextTick();
    expect(host.lastTray()?.labels).toMatchObject({ status, search });
  });

  it('follows the language', async () => {
    const { host } = await install();
    setLocale('zh-CN');
    await nextTick();
    expect(host.lastTray()?.labels).toEqual({ status: 'KESTREL', open: '打开 KESTREL', search: null, quit: '退出' });
  });

  it('search asks the lobby to search when available', async () => {
    const { host, router } = await install();
    const push = vi.spyOn(router, 'push').mockResolvedValue(undefined);
    signIn();
    await nextTick();
    host.clear();
    host.handlers.get('kest://tray')!('search');
    expect(host.names()).toEqual(['kest_show']);
    expect(useDesktopStore().pendingSearch).toBe('1v1');
    expect(push).toHaveBeenCalledWith({ name: 'lobby' });
  });

  it.each([
    ['in a room', (w: ReturnType<typeof world>) => (w.inRoom.value = true)],
    ['signed out', () => undefined],
  ])('search does nothing %s', async (name, set) => {
    const { host, w } = await install();
    if (name !== 'signed out') signIn();
    set(w);
    await nextTick();
    host.clear();
    host.handlers.get('kest://tray')!('search');
    host.handlers.get('kest://tray')!('bogus');
    expect(host.names()).toEqual([]);
    expect(useDesktopStore().pendingSearch).toBe('');
  });
});

describe('closing and quitting', () => {
  it.each([
    ['tray', ['kest_hide'], false],
    ['quit', ['kest_quit'], false],
    ['ask', [], true],
  ] as const)('close request with closeAction %s', async (action, calls, prompt) => {
    const { host } = await install();
    useDesktopStore().closeAction = action;
    host.clear();
    host.handlers.get('kest://close-requested')!(null);
    await Promise.resolve();
    expect(host.names()).toEqual(calls);
    expect(useDesktopStore().closePrompt).toBe(prompt);
  });

  it.each([
    [true, ['kest_show', 'kest_quit']],
    [false, ['kest_show']],
  ])('quit while a game runs asks first (answer %s)', async (yes, calls) => {
    const { host, w } = await install();
    w.phase.value = 'spawning';
    host.clear();
    host.handlers.get('kest://tray')!('quit');
    expect(host.names()).toEqual(['kest_show']);
    const pending = useConfirmStore().pending;
    expect(pending?.danger).toBe(true);
    expect(pending?.title).toBe('Quitting ends your current game');
    pending!.answer(yes);
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(host.names()).toEqual(calls);
  });

  it('quit with no game quits at once', async () => {
    const { host } = await install();
    useDesktopStore().closeAction = 'quit';
    host.clear();
    requestClose();
    await Promise.resolve();
    expect(host.names()).toEqual(['kest_quit']);
  });
});

describe('page guards', () => {
  it.each([
    ['https://example.com/x', true],
    ['http://example.com', true],
    ['HTTPS://example.com', true],
    [`${window.location.origin}/lobby`, false],
    ['/lobby', false],
    ['mailto:a@b.c', false],
    ['javascript:alert(1)', false],
    ['https://', false],
  ])('%s is external: %s', (href, external) => {
    expect(externalUrl(href, window.location.origin)).toBe(external);
  });

  it.each([
    [{ key: 'F5', ctrlKey: false, metaKey: false }, true],
    [{ key: 'r', ctrlKey: true, metaKey: false }, true],
    [{ key: 'R', ctrlKey: true, metaKey: false }, true],
    [{ key: 'r', ctrlKey: false, metaKey: true }, true],
    [{ key: 'r', ctrlKey: false, metaKey: false }, false],
    [{ key: 'F4', ctrlKey: false, metaKey: false }, false],
  ])('reload key %j: %s', (ev, reload) => {
    expect(isReloadKey(ev)).toBe(reload);
  });

  it('sends outside links to the host, cancels reload keys, keeps menus on text inputs', async () => {
    const { host } = await install();
    document.body.innerHTML =
      '<a id="out" href="https://example.com/news">x</a><a id="in" href="/solo">y</a><input id="t"><div id="d"></div>';
    host.clear();
    const out = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.getElementById('out')!.dispatchEvent(out);
    expect(out.defaultPrevented).toBe(true);
    expect(host.calls).toEqual([['kest_open_url', { url: 'https://example.com/news' }]]);
    const inside = new MouseEvent('click', { bubbles: true, cancelable: true });
    document.getElementById('in')!.addEventListener('click', (e) => e.preventDefault());
    document.getElementById('in')!.dispatchEvent(inside);
    expect(host.calls).toHaveLength(1);

    const key = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true });
    document.body.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(true);

    const onInput = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('t')!.dispatchEvent(onInput);
    const elsewhere = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('d')!.dispatchEvent(elsewhere);
    expect([onInput.defaultPrevented, elsewhere.defaultPrevented]).toEqual([false, true]);
  });
});
