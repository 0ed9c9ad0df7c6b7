import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { nextTick, ref } from 'vue';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, createRouter, type Router } from 'vue-router';
import PlayView from './PlayView.vue';
import { elapsed, listedRooms, quickJoinTarget } from './rows';
import { refreshSchedule, UNWATCHED_MS, WATCHED_MS } from './schedule';
import { fakeAdapter } from '../../game/fake-adapter';
import { setEngineAdapter } from '../../game/adapter';
import { useRejoinStore } from '../../game/rejoin';
import { useDesktopStore } from '../../desktop/desktop';
import { setLocale, t } from '../../services/catalogue';
import { useLobbyStore, type RoomEntry } from '../../services/lobby';
import { useMatchmakingStore } from '../../services/matchmaking';
import { useRoomStore } from '../../services/room';
import { useSessionStore } from '../../services/session';
import type { ServerConfig } from '../../services/endpoint';
import { useToastStore } from '../../app/toast';

const BUILD = 'abc123.net';

const entry = (id: string, over: Partial<RoomEntry> = {}): RoomEntry => ({
  id,
  size: 0,
  v: 1,
  name: `Room ${id}`,
  host: 'host',
  map: 'f'.repeat(64),
  map_name: 'Dunes',
  players: 1,
  max: 4,
  phase: 'open',
  mode: 'normal',
  game_mode: 1,
  locked: false,
  build: BUILD,
  ...over,
});

describe('rows of the room list', () => {
  it('leaves ranked rooms out and puts other versions last, keeping the lobby order in each part', () => {
    const rooms = [entry('old1', { build: 'x' }), entry('a'), entry('rk', { mode: 'ranked' }), entry('old2', { build: 'y' }), entry('b')];
    expect(listedRooms(rooms, BUILD).map((r) => r.id)).toEqual(['a', 'b', 'old1', 'old2']);
    // An unknown own build marks nothing as another version.
    expect(listedRooms(rooms, 'unknown').map((r) => r.id)).toEqual(['old1', 'a', 'old2', 'b']);
  });

  it('quick join takes the first open, unlocked, not full room of this version that is not the current one', () => {
    const rooms = [
      entry('locked', { locked: true }),
      entry('full', { players: 4 }),
      entry('playing', { phase: 'playing' }),
      entry('other', { build: 'x' }),
      entry('mine'),
      entry('free'),
    ];
    expect(quickJoinTarget(rooms, BUILD, 'mine')?.id).toBe('free');
    expect(quickJoinTarget(rooms.slice(0, 5), BUILD, 'mine')).toBeNull();
  });

  it.each([
    [0, '0:00'],
    [9_999, '0:09'],
    [65_000, '1:05'],
    [3_600_000, '60:00'],
  ])('%i ms of search read %s', (ms, text) => {
    expect(elapsed(1000, 1000 + ms)).toBe(text);
  });
});

describe('refresh schedule', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('120 s while watching, 5 s otherwise, paused while hidden and refreshed on return', async () => {
    const watching = ref(false);
    let hidden = false;
    const refresh = vi.fn();
    const target = new EventTarget();
    const stop = refreshSchedule({
      watching: () => watching.value,
      refresh,
      hidden: () => hidden,
      target: target as unknown as Document,
    });
    await vi.advanceTimersByTimeAsync(UNWATCHED_MS * 2);
    expect(refresh).toHaveBeenCalledTimes(2);

    watching.value = true;
    await nextTick();
    await vi.advanceTimersByTimeAsync(WATCHED_MS - 1);
    expect(refresh).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(refresh).toHaveBeenCalledTimes(3);

    hidden = true;
    target.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(WATCHED_MS * 3);
    expect(refresh).toHaveBeenCalledTimes(3);

    hidden = false;
    target.dispatchEvent(new Event('visibilitychange'));
    expect(refresh).toHaveBeenCalledTimes(4);

    stop();
    await vi.advanceTimersByTimeAsync(WATCHED_MS * 2);
    expect(refresh).toHaveBeenCalledTimes(4);
  });
});

describe('play screen', () => {
  let router: Router;
  let wrapper: VueWrapper | null = null;
  let rpc: { id: string; payload: unknown }[];
  let standings: unknown[];
  let config: ServerConfig | null;
  let configGate: Promise<unknown>;
  let realSearch: ReturnType<typeof useMatchmakingStore>['search'];

  beforeEach(() => {
    setLocale('en');
    localStorage.clear();
    setActivePinia(createPinia());
    const fake = fakeAdapter({ ready: true });
    setEngineAdapter(fake.adapter);
    const session = useSessionStore();
    session.restore = (async () => false) as typeof session.restore;
    rpc = [];
    standings = [];
    session.rpc = (async (id: string, payload: unknown) => {
      rpc.push({ id, payload });
      if (id === 'stats.standings') return { standings };
      return { maps: [] };
    }) as typeof session.rpc;
    config = null;
    configGate = Promise.resolve();
    session.refreshConfig = (async () => {
      await configGate;
      session.config = config;
      return config;
    }) as typeof session.refreshConfig;
    const lobby = useLobbyStore();
    lobby.refresh = vi.fn(async () => void (lobby.loaded = true)) as typeof lobby.refresh;
    lobby.watch = vi.fn(async () => void (lobby.watching = true)) as typeof lobby.watch;
    lobby.unwatch = vi.fn(async () => void (lobby.watching = false)) as typeof lobby.unwatch;
    lobby.loadStats = vi.fn(async () => undefined) as typeof lobby.loadStats;
    const mm = useMatchmakingStore();
    realSearch = mm.search;
    mm.search = vi.fn(async (queue: string) => {
      mm.queue = queue;
      mm.ticket = 't-1';
      mm.since = Date.now();
    }) as typeof mm.search;
    mm.cancel = vi.fn(async () => void (mm.ticket = '')) as typeof mm.cancel;
    useRejoinStore().clearForNewGame = async () => true;
    router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/lobby', name: 'lobby', component: { template: '<p />' } },
        { path: '/rooms/:id', name: 'room', component: { template: '<p />' } },
      ],
    });
  });

  afterEach(() => {
    wrapper?.unmount();
    wrapper = null;
    setEngineAdapter(null);
    useSessionStore().dispose();
    document.body.innerHTML = '';
  });

  async function open(path = '/lobby', rooms: RoomEntry[] = []) {
    await router.push(path);
    useLobbyStore().rooms = rooms;
    wrapper = mount(PlayView, { global: { plugins: [router] }, attachTo: document.body });
    await flushPromises();
    return wrapper;
  }

  const byText = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text().trim() === text);
  const radio = (w: VueWrapper, text: string) => w.findAll('[role=radio]').find((b) => b.text().trim() === text)!;

  it('opened for a match: the 1v1 queue, 1500 without standings, the unrated hint', async () => {
    standings = [{ queue: '1v1', rating: 1623.6, rank: 12, wins: 4, losses: 3, games: 7 }];
    const w = await open('/lobby?mode=match');
    expect(radio(w, t('desk.play.matchMode')).attributes('aria-checked')).toBe('true');
    expect(radio(w, '1v1 · 1624').attributes('aria-checked')).toBe('true');
    expect(radio(w, '2v2 · 1500').exists()).toBe(true);
    expect(w.text()).toContain(t('desk.play.record', { rank: '12', w: 4, l: 3, r: '57%' }));
    await radio(w, '2v2 · 1500').trigger('click');
    expect(w.text()).toContain(t('desk.play.unrated'));
    expect(rpc.filter((c) => c.id === 'stats.standings')).toHaveLength(1);
  });

  it('a search locks the other mode and queue, counts its time, and Cancel ends it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const w = await open('/lobby?mode=match');
      await byText(w, t('desk.play.start'))!.trigger('click');
      await flushPromises();
      expect(useMatchmakingStore().search).toHaveBeenCalledWith('1v1', 1500);
      expect(radio(w, t('desk.play.normalMode')).attributes('disabled')).toBeDefined();
      expect(radio(w, '2v2 · 1500').attributes('disabled')).toBeDefined();
      await vi.advanceTimersByTimeAsync(65_000);
      expect(w.text()).toContain(t('desk.play.searching', { t: '1:05' }));
      await byText(w, t('quick.cancel'))!.trigger('click');
      await flushPromises();
      expect(useMatchmakingStore().ticket).toBe('');
      expect(byText(w, t('desk.play.start'))).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it('a search is not started when the rejoin store keeps the way closed', async () => {
    useRejoinStore().clearForNewGame = async () => false;
    const w = await open('/lobby?mode=match');
    await byText(w, t('desk.play.start'))!.trigger('click');
    await flushPromises();
    expect(useMatchmakingStore().search).not.toHaveBeenCalled();
  });

  it('a search asked for from the tray: cleared, switched to that queue and started', async () => {
    standings = [{ queue: '2v2', rating: 1710 }];
    useDesktopStore().pendingSearch = '2v2';
    const w = await open();
    expect(useDesktopStore().pendingSearch).toBe('');
    expect(useMatchmakingStore().search).toHaveBeenCalledWith('2v2', 1710);
    expect(radio(w, '2v2 · 1710').attributes('aria-checked')).toBe('true');
  });

  it('a queue without a ranked pool: Find stays focusable, says why, and starts nothing', async () => {
    config = { ranked_queues: ['1v1'] };
    const w = await open('/lobby?mode=match');
    const find = () => byText(w, t('desk.play.start'))!;
    expect(find().attributes('aria-disabled')).toBeUndefined();
    expect(w.find('.quick__closed').exists()).toBe(false);

    await radio(w, '2v2 · 1500').trigger('click');
    expect(find().attributes('aria-disabled')).toBe('true');
    expect(find().attributes('disabled')).toBeUndefined();
    const reason = document.getElementById(find().attributes('aria-describedby') ?? '');
    expect(reason?.textContent?.trim()).toBe(t('desk.play.noQueue', { queue: '2v2' }));
    (find().element as HTMLButtonElement).focus();
    expect(document.activeElement).toBe(find().element);
    await find().trigger('click');
    await flushPromises();
    expect(useMatchmakingStore().search).not.toHaveBeenCalled();

    await radio(w, '1v1 · 1500').trigger('click');
    expect(find().attributes('aria-describedby')).toBeUndefined();
    await find().trigger('click');
    await flushPromises();
    expect(useMatchmakingStore().search).toHaveBeenCalledWith('1v1', 1500);
  });

  it('a pool published while the screen is open shows at the next configuration read', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      config = { ranked_queues: [] };
      const w = await open('/lobby?mode=match');
      const find = () => byText(w, t('desk.play.start'))!;
      expect(find().attributes('aria-disabled')).toBe('true');
      config = { ranked_queues: ['1v1', '2v2'] };
      await vi.advanceTimersByTimeAsync(30_000);
      expect(find().attributes('aria-disabled')).toBeUndefined();
      expect(w.find('.quick__closed').exists()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a tray search for a queue without a pool waits for the configuration and is refused with the reason shown', async () => {
    config = { ranked_queues: ['1v1'] };
    let deliver: (value?: unknown) => void = () => undefined;
    configGate = new Promise((resolve) => (deliver = resolve));
    const mm = useMatchmakingStore();
    mm.search = vi.fn(realSearch) as typeof mm.search;
    useDesktopStore().pendingSearch = '2v2';
    const w = await open();
    expect(mm.search).not.toHaveBeenCalled();
    deliver();
    await vi.waitFor(() => expect(useToastStore().toasts.map((x) => x.text)).toContain(t('errors.queue_unavailable')));
    expect(mm.ticket).toBe('');
    expect(radio(w, '2v2 · 1500').attributes('aria-checked')).toBe('true');
    expect(w.find('.quick__closed').text()).toBe(t('desk.play.noQueue', { queue: '2v2' }));
  });

  it('other versions listed last with their note, and no way to join them', async () => {
    const w = await open('/lobby', [entry('old', { build: 'x', name: 'Old' }), entry('new', { name: 'New' })]);
    const rows = w.findAll('[data-room]');
    expect(rows.map((r) => r.find('.row__name').text())).toEqual(['New', 'Old']);
    expect(rows[1]!.text()).toContain(t('desk.play.otherBuild'));
    expect(rows[1]!.find('button').exists()).toBe(false);
    expect(w.text()).toContain(t('desk.play.otherBuildNote', { n: 1 }));
  });

  it('row actions: Join, Spectate for a full room, Back to room for the own, Game in progress', async () => {
    useRoomStore().roomId = 'mine';
    const w = await open('/lobby', [
      entry('a'),
      entry('full', { players: 4 }),
      entry('mine', { players: 4 }),
      entry('busy', { phase: 'playing' }),
    ]);
    const actions = w.findAll('[data-room]').map((r) => r.find('.row__action').text());
    expect(actions).toEqual([t('lobby.join'), t('lobby.spectate'), t('activity.back'), t('lobby.inProgress')]);
  });

  it('Back to room goes to the room without leaving or joining', async () => {
    const room = useRoomStore();
    room.roomId = 'mine';
    room.join = vi.fn() as typeof room.join;
    room.leave = vi.fn() as typeof room.leave;
    const w = await open('/lobby', [entry('mine', { locked: true })]);
    await byText(w, t('activity.back'))!.trigger('click');
    await flushPromises();
    expect(room.join).not.toHaveBeenCalled();
    expect(room.leave).not.toHaveBeenCalled();
    expect(router.currentRoute.value.fullPath).toBe('/rooms/mine');
  });

  it('a locked room asks for the password, leaves the old room and joins with it; a refusal keeps the prompt', async () => {
    const room = useRoomStore();
    room.roomId = 'old';
    const calls: string[] = [];
    room.leave = vi.fn(async () => void calls.push('leave')) as typeof room.leave;
    let refuse = true;
    room.join = vi.fn(async (id: string, pw = '') => {
      calls.push(`join ${id} ${pw}`);
      if (refuse) throw new Error('wrong_password');
    }) as typeof room.join;
    const w = await open('/lobby', [entry('lk', { locked: true })]);
    await byText(w, t('lobby.join'))!.trigger('click');
    const dialog = () => document.querySelector('[role=dialog]') as HTMLElement | null;
    expect(dialog()?.textContent).toContain(t('lobby.passwordPrompt'));
    const input = dialog()!.querySelector('input[type=password]') as HTMLInputElement;
    expect(input.maxLength).toBe(64);
    input.value = 'pw1';
    input.dispatchEvent(new Event('input'));
    dialog()!.querySelector('form')!.dispatchEvent(new Event('submit'));
    await flushPromises();
    expect(calls).toEqual(['leave', 'join lk pw1']);
    expect(useToastStore().toasts.map((x) => x.text)).toContain(t('errors.wrong_password'));
    expect(dialog()).not.toBeNull();

    refuse = false;
    room.roomId = '';
    dialog()!.querySelector('form')!.dispatchEvent(new Event('submit'));
    await flushPromises();
    expect(calls.at(-1)).toBe('join lk pw1');
    expect(dialog()).toBeNull();
    expect(router.currentRoute.value.fullPath).toBe('/rooms/lk');
  });

  it('quick join with only locked or full rooms says so and opens the create dialog', async () => {
    const w = await open('/lobby', [entry('l', { locked: true }), entry('f', { players: 4 })]);
    await byText(w, t('lobby.quickJoin'))!.trigger('click');
    await flushPromises();
    expect(useToastStore().toasts.map((x) => x.text)).toContain(t('lobby.noRoomToJoin'));
    expect(document.querySelector('[role=dialog]')?.textContent).toContain(t('create.title'));
  });

  it.each([
    { name: 'not loaded yet', setup: (l: ReturnType<typeof useLobbyStore>) => (l.refresh = vi.fn(async () => undefined) as never), title: 'lobby.loading' },
    { name: 'a failed load', setup: (l: ReturnType<typeof useLobbyStore>) => (l.refresh = vi.fn(async () => { l.loaded = true; l.error = 'rooms_unavailable'; }) as never), title: 'errors.rooms_unavailable' },
    { name: 'a filter set', setup: (l: ReturnType<typeof useLobbyStore>) => (l.hideFull = true), title: 'lobby.noMatch' },
    { name: 'nothing open', setup: () => undefined, title: 'lobby.empty' },
  ])('empty list: $name', async ({ setup, title }) => {
    setup(useLobbyStore());
    const w = await open();
    expect(w.find('.empty').text()).toContain(t(title));
  });

  it('Retry of a failed load refreshes; a mode filter change refreshes at once; leaving unwatches', async () => {
    const lobby = useLobbyStore();
    lobby.refresh = vi.fn(async () => {
      lobby.loaded = true;
      lobby.error = 'rooms_unavailable';
    }) as typeof lobby.refresh;
    const w = await open();
    expect(lobby.watch).toHaveBeenCalled();
    const before = vi.mocked(lobby.refresh).mock.calls.length;
    await byText(w, t('common.retry'))!.trigger('click');
    expect(vi.mocked(lobby.refresh).mock.calls.length).toBe(before + 1);
    await radio(w, t('lobby.custom')).trigger('click');
    await flushPromises();
    expect(lobby.mode).toBe('custom');
    expect(vi.mocked(lobby.refresh).mock.calls.length).toBe(before + 2);
    w.unmount();
    wrapper = null;
    expect(lobby.unwatch).toHaveBeenCalled();
  });

  it('opening resets the build and state filters and a saved ranked mode', async () => {
    const lobby = useLobbyStore();
    lobby.build = 'x';
    lobby.state = 'open';
    lobby.mode = 'ranked';
    await open();
    expect([lobby.build, lobby.state, lobby.mode]).toEqual(['', 'all', 'all']);
  });

  it('the announcement stays closed until the service sends another one', async () => {
    const lobby = useLobbyStore();
    lobby.stats = { announcement: { text: 'Maintenance at 22:00', level: 'warn', updated_at: 5 } } as never;
    const w = await open();
    expect(w.find('.notice--warn').text()).toContain('Maintenance at 22:00');
    await w.find('.notice button').trigger('click');
    expect(w.find('.notice').exists()).toBe(false);
    expect(localStorage.getItem('kest.announcement.seen')).toBe('5');
    lobby.stats = { announcement: { text: 'Maintenance at 22:00', level: 'warn', updated_at: 5 } } as never;
    await nextTick();
    expect(w.find('.notice').exists()).toBe(false);
    lobby.stats = { announcement: { text: 'Back up', updated_at: 6 } } as never;
    await nextTick();
    expect(w.find('.notice').text()).toContain('Back up');
    expect(w.find('.notice--warn').exists()).toBe(false);
  });

  it('the announcement is read in the page language when the operator gave it', async () => {
    const lobby = useLobbyStore();
    const both = { text: '今晚维护', text_en: 'Maintenance tonight', text_zh: '今晚维护', updated_at: 9 };
    const cases: [string, object, string][] = [
      ['en', both, 'Maintenance tonight'],
      ['zh-CN', both, '今晚维护'],
      ['en', { ...both, text_en: '' }, '今晚维护'],
      ['zh-CN', { text: 'Back up', text_en: 'Back up', text_zh: ' ', updated_at: 9 }, 'Back up'],
    ];
    const w = await open();
    for (const [code, announcement, shown] of cases) {
      setLocale(code);
      lobby.stats = { announcement } as never;
      await nextTick();
      expect(w.find('.notice__text').text(), `${code} ${JSON.stringify(announcement)}`).toBe(shown);
    }
    setLocale('en');
  });

  it('without game files: the not-ready hint and the way to the settings', async () => {
    const fake = fakeAdapter({ ready: false, reason: 'no_folder' } as never);
    setEngineAdapter(fake.adapter);
    const w = await open('/lobby?mode=match');
    expect(w.text()).toContain(t('desk.play.notReady'));
    await byText(w, t('desk.play.fixReady'))!.trigger('click');
    expect(useDesktopStore().settingsTab).toBe('advanced');
  });
});
