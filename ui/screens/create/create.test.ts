import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, type Router } from 'vue-router';
import CreateRoomDialog from './CreateRoomDialog.vue';
import MapPicker from './MapPicker.vue';
import { allowedModes, LAST_ROOM_KEY, ROOM_SPEED_KEY, tagsOf, type MapRecord } from './mapRecord';
import { mapBytes } from '../maps/testMaps';
import { fakeAdapter } from '../../game/fake-adapter';
import { setEngineAdapter } from '../../game/adapter';
import { useGameStore } from '../../game/game';
import { setLocale, t } from '../../services/catalogue';
import { useRoomStore } from '../../services/room';
import { useSessionStore } from '../../services/session';
import { useToastStore } from '../../app/toast';
import { createAppRouter } from '../router';

type Call = { id: string; payload: Record<string, unknown> };

const sha = (c: string) => c.repeat(64);
const record = (over: Partial<MapRecord> = {}): MapRecord => ({
  sha256: sha('a'),
  name: 'Dunes',
  players: 4,
  width: 100,
  height: 80,
  theater: 'desert',
  official: true,
  game_modes: ['standard'],
  ...over,
});

let calls: Call[];
let answer: (id: string, payload: Record<string, unknown>) => unknown;
let session: ReturnType<typeof useSessionStore>;
let fake: ReturnType<typeof fakeAdapter>;
let mounted: VueWrapper[] = [];

beforeEach(() => {
  setLocale('en');
  localStorage.clear();
  setActivePinia(createPinia());
  fake = fakeAdapter();
  setEngineAdapter(fake.adapter);
  session = useSessionStore();
  session.restore = (async () => false) as typeof session.restore;
  calls = [];
  answer = () => ({ maps: [] });
  session.rpc = (async (id: string, payload: Record<string, unknown>) => {
    calls.push({ id, payload });
    const a = answer(id, payload);
    if (a instanceof Error) throw a;
    return a;
  }) as typeof session.rpc;
});

afterEach(() => {
  mounted.forEach((w) => w.unmount());
  mounted = [];
  vi.useRealTimers();
  setEngineAdapter(null);
  session.dispose();
  document.body.innerHTML = '';
});

function mountIt(component: unknown, props: Record<string, unknown> = {}, router?: Router): VueWrapper {
  const w = mount(component as never, {
    props: props as never,
    attachTo: document.body,
    global: { plugins: router ? [router] : [] },
  });
  mounted.push(w);
  return w;
}

const dialog = () => [...document.querySelectorAll('[role=dialog]')].at(-1) as HTMLElement;
const listCalls = () => calls.filter((c) => c.id === 'map.list');
const rowNames = () => [...dialog().querySelectorAll('.picker__name')].map((e) => e.textContent);
const button = (label: string) =>
  [...dialog().querySelectorAll('button')].find((b) => b.textContent?.trim() === label) as HTMLButtonElement;

function type(input: HTMLInputElement, text: string) {
  input.value = text;
  input.dispatchEvent(new Event('input'));
}

describe('maps a room may use', () => {
  it.each([
    { name: 'megawealth only', map: { game_modes: ['megawealth'] }, modes: [5] },
    { name: 'standard and co-op without AI', map: { game_modes: ['standard', 'cooperative'], coop_ais: 0 }, modes: [1, 2] },
    { name: 'standard and co-op with AI', map: { game_modes: ['standard', 'cooperative'], coop_ais: 2 }, modes: [1, 2, 3] },
    { name: 'no tags', map: { game_modes: [] }, modes: [1, 2] },
    { name: 'team and duel in the room order', map: { game_modes: ['duel', 'teamgame'] }, modes: [9, 6] },
    { name: 'only unknown tags', map: { game_modes: ['weird'] }, modes: [1] },
  ])('$name', ({ map, modes }) => {
    expect(allowedModes(map)).toEqual(modes);
  });

  it('tags show in their fixed order, a map without tags as standard', () => {
    expect(tagsOf({ game_modes: ['cooperative', 'standard', 'duel'] })).toEqual(['standard', 'duel', 'cooperative']);
    expect(tagsOf({})).toEqual(['standard']);
  });
});

describe('map picker', () => {
  it('asks once on opening, once 300 ms after the last key, at once for a tag', async () => {
    vi.useFakeTimers();
    answer = (_id, p) => ({ maps: p.search === 'dun' ? [record()] : [] });
    mountIt(MapPicker);
    await flushPromises();
    expect(listCalls()).toEqual([{ id: 'map.list', payload: { search: '', mode: '', offset: 0, limit: 50 } }]);

    const input = dialog().querySelector('input[type=search]') as HTMLInputElement;
    type(input, 'd');
    await vi.advanceTimersByTimeAsync(200);
    type(input, 'du');
    await vi.advanceTimersByTimeAsync(200);
    type(input, ' dun ');
    await vi.advanceTimersByTimeAsync(299);
    expect(listCalls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(listCalls()).toHaveLength(2);
    expect(listCalls()[1]!.payload.search).toBe('dun');
    await flushPromises();
    expect(rowNames()).toEqual(['Dunes']);

    // The tag select: open it and choose "Megawealth".
    const select = dialog().querySelector('[aria-haspopup=listbox]') as HTMLButtonElement;
    select.click();
    await flushPromises();
    const option = [...document.querySelectorAll('[role=option]')].find((o) => o.textContent?.includes(t('mapTags.megawealth'))) as HTMLElement;
    option.click();
    await flushPromises();
    expect(listCalls()).toHaveLength(3);
    expect(listCalls()[2]!.payload).toMatchObject({ search: 'dun', mode: 'megawealth' });
  });

  it('rows: players, size, "Only you" for a private map, tags; Choose disabled below the least player count', async () => {
    answer = () => ({
      maps: [
        record({ name: 'Big', players: 8, game_modes: ['teamgame', 'standard'] }),
        record({ sha256: sha('b'), name: 'Small', players: 2, width: 0, official: false, public: false }),
        { name: 'no digest' },
      ],
    });
    const w = mountIt(MapPicker, { minPlayers: 3 });
    await flushPromises();
    expect(rowNames()).toEqual(['Big', 'Small']);
    const facts = [...dialog().querySelectorAll('.picker__facts')].map((e) => e.textContent);
    expect(facts).toEqual(['8 players · 100 × 80 · Standard · Team Alliance', '2 players · Only you · Standard']);
    const choose = [...dialog().querySelectorAll('li button')] as HTMLButtonElement[];
    expect(choose.map((b) => b.disabled)).toEqual([false, true]);
    choose[0]!.click();
    expect(w.emitted('pick')?.[0]?.[0]).toMatchObject({ name: 'Big' });

    await w.setProps({ minPlayers: 1 });
    await flushPromises();
    expect(listCalls()).toHaveLength(2);
  });

  it('a failed load shows the error state and a toast; Retry loads again; empty states by search', async () => {
    vi.useFakeTimers();
    answer = () => new Error('service_unavailable');
    mountIt(MapPicker);
    await flushPromises();
    expect(dialog().textContent).toContain(t('library.loadFailed'));
    expect(useToastStore().toasts.map((x) => x.text)).toContain(t('errors.service_unavailable'));

    answer = () => ({ maps: [] });
    button(t('common.retry')).click();
    await flushPromises();
    expect(dialog().textContent).toContain(t('maps.none'));

    type(dialog().querySelector('input[type=search]') as HTMLInputElement, 'zzz');
    await vi.advanceTimersByTimeAsync(300);
    await flushPromises();
    expect(dialog().textContent).toContain(t('library.none'));
  });

  it('an upload shows its progress, picks the uploaded map, and lets the same file be chosen again', async () => {
    const bytes = mapBytes({ name: 'Mine' });
    let chunked!: () => void;
    const held = new Promise<void>((r) => (chunked = r));
    answer = (id) => {
      if (id === 'map.begin') return { received: 0, status: 'uploading' };
      if (id === 'map.chunk') return held.then(() => ({ status: 'ready', map: record({ name: 'Mine', sha256: sha('c') }) }));
      return { maps: [] };
    };
    const w = mountIt(MapPicker);
    await flushPromises();
    const input = dialog().querySelector('input[type=file]') as HTMLInputElement;
    expect(input.accept).toBe('.map,.yrm,.mpr');
    // Named by itself, not only by the label around it, with the button's own words.
    expect(input.getAttribute('aria-label')).toBe(t('maps.upload'));
    expect(input.getAttribute('aria-label')).toBe('Upload custom map');
    Object.defineProperty(input, 'files', { value: [new File([bytes], 'mine.map')], configurable: true });
    input.dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(calls.some((c) => c.id === 'map.chunk')).toBe(true));
    expect(dialog().textContent).toContain(t('maps.uploading', { p: 0 }));
    expect(input.disabled).toBe(true);
    chunked();
    await vi.waitFor(() => expect(w.emitted('pick')).toBeTruthy());
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([]);
    expect(w.emitted('pick')?.[0]?.[0]).toMatchObject({ name: 'Mine', sha256: sha('c') });
    expect(dialog().textContent).toContain(t('maps.upload'));
    expect(input.disabled).toBe(false);
    expect(fake.maps.size).toBe(1);
  });

  it('an upload of a file that is no map shows the error and picks nothing', async () => {
    const w = mountIt(MapPicker);
    await flushPromises();
    const input = dialog().querySelector('input[type=file]') as HTMLInputElement;
    Object.defineProperty(input, 'files', { value: [new File(['hello'], 'x.map')], configurable: true });
    input.dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(useToastStore().toasts).toHaveLength(1));
    expect(useToastStore().toasts.map((x) => x.text)).toContain(t('errors.invalid_map'));
    expect(w.emitted('pick')).toBeUndefined();
    expect(calls.some((c) => c.id === 'map.begin')).toBe(false);
  });
});

describe('create-room dialog', () => {
  // `late`: the join is accepted first and the room's state comes a moment after, as the
  // service sends them; `never`: no state comes at all.
  function roomReady(options: Record<string, unknown> = { game_speed: 0, credits: 10000 }, state: 'at once' | 'late' | 'never' = 'at once') {
    const room = useRoomStore();
    const joins: unknown[][] = [];
    const settings: unknown[] = [];
    room.join = (async (...args: unknown[]) => {
      joins.push(args);
      room.roomId = String(args[0]);
      const arrive = () => (room.room = { seq: 1, revision: 1, phase: 'open', options } as never);
      if (state === 'at once') arrive();
      else if (state === 'late') setTimeout(arrive, 20);
    }) as typeof room.join;
    room.settings = (async (fields: unknown) => void settings.push(fields)) as typeof room.settings;
    return { room, joins, settings };
  }

  async function open(props: Record<string, unknown> = {}) {
    const router = createAppRouter(createMemoryHistory());
    const push = vi.spyOn(router, 'push').mockResolvedValue(undefined);
    const w = mountIt(CreateRoomDialog, props, router);
    await flushPromises();
    return { w, push };
  }

  it('opens on the last mode and the last map when the service has it whole', async () => {
    localStorage.setItem(LAST_ROOM_KEY, JSON.stringify({ mode: 'custom', map: sha('e') }));
    answer = (id) => (id === 'map.get' ? record({ sha256: sha('e'), name: 'Last', status: 'ready' }) : { maps: [record()] });
    await open();
    expect(dialog().querySelector('[role=radio][aria-checked=true]')?.textContent?.trim()).toBe(t('modes.custom'));
    expect(dialog().textContent).toContain(t('create.customHint'));
    expect(dialog().textContent).toContain('Last');
    expect(listCalls()).toHaveLength(0);
  });

  it('falls back to the first map of the list when the last one is not ready', async () => {
    localStorage.setItem(LAST_ROOM_KEY, JSON.stringify({ mode: 'ranked', map: sha('e') }));
    answer = (id) => (id === 'map.get' ? { sha256: sha('e'), name: 'Half', status: 'uploading' } : { maps: [record()] });
    await open();
    expect(listCalls()[0]!.payload).toEqual({ search: '', mode: '', offset: 0, limit: 1 });
    expect(dialog().querySelector('[role=radio][aria-checked=true]')?.textContent?.trim()).toBe(t('modes.normal'));
    expect(dialog().textContent).toContain('Dunes');
    expect(dialog().textContent).not.toContain('Half');
  });

  it('without any map: Create stays disabled and the hint says why', async () => {
    await open();
    expect(button(t('create.submit')).disabled).toBe(true);
    expect(dialog().textContent).toContain(t('create.needMap'));
  });

  it('sends the room request, joins, applies the preferred speed, remembers the room and goes there', async () => {
    localStorage.setItem(ROOM_SPEED_KEY, '4');
    useSessionStore().account = { user: { username: 'Ace' } } as never;
    const map = record({ game_modes: ['standard', 'cooperative'], coop_ais: 1, players: 6 });
    answer = (id) => (id === 'room.create' ? { room_id: 'room-1.node' } : { maps: [] });
    const { joins, settings } = roomReady();
    const { push } = await open({ initialMap: map });
    expect(dialog().textContent).toContain('Dunes · 6 players');
    expect(dialog().querySelector('[role=radiogroup]')).toBeNull();
    await vi.waitFor(() => expect(button(t('create.submit')).disabled).toBe(false));

    const pw = dialog().querySelector('input[maxlength="64"]') as HTMLInputElement;
    expect(pw.autocomplete).toBe('off');
    type(pw, 'secret');
    expect((dialog().querySelector('input[maxlength="48"]') as HTMLInputElement).placeholder).toBe("Ace's room");
    button(t('create.submit')).click();
    await flushPromises();

    expect(calls.find((c) => c.id === 'room.create')?.payload).toEqual({
      name: "Ace's room",
      mode: 'normal',
      game_mode: 1,
      password: 'secret',
      map_sha256: sha('a'),
      capacity: 6,
      build: 'abc123.net',
    });
    expect(joins).toEqual([['room-1.node', 'secret']]);
    expect(settings).toEqual([{ options: { game_speed: 4, credits: 10000 } }]);
    expect(JSON.parse(localStorage.getItem(LAST_ROOM_KEY)!)).toEqual({ mode: 'normal', map: sha('a') });
    expect(push).toHaveBeenCalledWith({ name: 'room', params: { id: 'room-1.node' } });
  });

  it.each([
    ['comes after the join', 'late', [{ options: { game_speed: 5, credits: 10000 } }]],
    ['never comes', 'never', []],
  ] as const)('the room\'s first state %s: the speed follows it, and the room opens either way', async (_name, state, want) => {
    localStorage.setItem(ROOM_SPEED_KEY, '5');
    answer = (id) => (id === 'room.create' ? { room_id: 'room-2.node' } : { maps: [] });
    const { settings } = roomReady(undefined, state);
    const { push } = await open({ initialMap: record() });
    await vi.waitFor(() => expect(button(t('create.submit')).disabled).toBe(false));
    if (state === 'never') vi.useFakeTimers();
    button(t('create.submit')).click();
    if (state === 'never') {
      await vi.advanceTimersByTimeAsync(6000);
      vi.useRealTimers();
    }
    await vi.waitFor(() => expect(push).toHaveBeenCalledWith({ name: 'room', params: { id: 'room-2.node' } }));
    expect(settings).toEqual(want);
  });

  it('a draining node: moves once and creates there; a second refusal shows its toast and keeps the dialog', async () => {
    const { joins } = roomReady({ game_speed: 1 });
    let refusals = 1;
    answer = (id) => {
      if (id !== 'room.create') return { maps: [] };
      return refusals-- > 0 ? new Error('node_draining') : { room_id: 'r2' };
    };
    const leave = vi.fn(async () => true);
    session.leaveDrainingNode = leave as typeof session.leaveDrainingNode;
    const { push } = await open({ initialMap: record() });
    await vi.waitFor(() => expect(button(t('create.submit')).disabled).toBe(false));
    button(t('create.submit')).click();
    await flushPromises();
    expect(leave).toHaveBeenCalledTimes(1);
    expect(joins).toEqual([['r2', '']]);
    expect(push).toHaveBeenCalled();

    refusals = 2;
    calls = [];
    const second = await open({ initialMap: record() });
    await vi.waitFor(() => expect(button(t('create.submit')).disabled).toBe(false));
    button(t('create.submit')).click();
    await flushPromises();
    expect(calls.filter((c) => c.id === 'room.create')).toHaveLength(2);
    expect(useToastStore().toasts.map((x) => x.text)).toContain(t('errors.node_draining'));
    expect(second.push).not.toHaveBeenCalled();
    expect(dialog()).toBeTruthy();
  });

  it('leaves the current room before creating, and a failed join keeps the dialog with its inputs', async () => {
    const room = useRoomStore();
    room.roomId = 'old';
    const order: string[] = [];
    room.leave = (async () => void order.push('leave')) as typeof room.leave;
    room.join = (async () => {
      order.push('join');
      throw new Error('room_full');
    }) as typeof room.join;
    answer = (id) => {
      if (id === 'room.create') order.push('create');
      return id === 'room.create' ? { room_id: 'r3' } : { maps: [] };
    };
    const { push } = await open({ initialMap: record() });
    await vi.waitFor(() => expect(button(t('create.submit')).disabled).toBe(false));
    const name = dialog().querySelector('input[maxlength="48"]') as HTMLInputElement;
    type(name, '  Night game  ');
    button(t('create.submit')).click();
    await flushPromises();
    expect(order).toEqual(['leave', 'create', 'join']);
    expect(calls.find((c) => c.id === 'room.create')?.payload.name).toBe('Night game');
    expect(useToastStore().toasts.map((x) => x.text)).toContain(t('errors.room_full'));
    expect(push).not.toHaveBeenCalled();
    expect(name.value).toBe('  Night game  ');
    expect(localStorage.getItem(LAST_ROOM_KEY)).toBeNull();
  });

  it('Create waits for the engine build identity', async () => {
    fake.adapter.buildIdentity = () => new Promise(() => undefined);
    await open({ initialMap: record() });
    expect(useGameStore().build).toBe('');
    expect(button(t('create.submit')).disabled).toBe(true);
  });
});
