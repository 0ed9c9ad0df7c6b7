// The first-run setup, the game-files panel and the rejoin dialog, over a fake host bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { setLocale } from '../../services/catalogue';
import { useSessionStore } from '../../services/session';
import type { Status } from '../../desktop/host';
import { runEngine, setEngineAdapter } from '../../game/adapter';
import { useGameStore } from '../../game/game';
import { useRejoinStore } from '../../game/rejoin';
import FirstRun from './FirstRun.vue';
import GameFilesPanel from './GameFilesPanel.vue';
import RejoinDialog from './RejoinDialog.vue';

type Handler = (payload: unknown) => void;

const GOOD = '/home/u/Games/Yuri';

function fakeHost(found: string | null, status: Partial<Status> = {}) {
  const listeners = new Map<string, Set<Handler>>();
  const state: Status = { executable: true, retail: false, detail: null, engine_path: '/x/kestrel', engine_bundled: true, ...status };
  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    kest_status: () => ({ ...state }),
    kest_build_identity: () => 'abc.net',
    kest_detect_retail: () => found,
    kest_set_retail: ({ path }) => {
      if (path !== GOOD) return false;
      Object.assign(state, { retail: true, detail: path });
      return true;
    },
    // The picker stores what the user chose without a test.
    kest_configure: () => Object.assign(state, { retail: false, detail: '/home/u/Documents' }) && null,
    kest_spawn: () => null,
    kest_kill: () => null,
  };
  const host = {
    invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
      const c = commands[name];
      if (!c) throw new Error(`unexpected ${name}`);
      return c(args);
    }),
    listen: vi.fn(async (event: string, handler: Handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    }),
  };
  window.kestrelHost = host;
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { host, state, emit, listeners };
}

beforeEach(() => {
  setActivePinia(createPinia());
  setEngineAdapter(null);
  setLocale('en');
});

afterEach(() => {
  delete window.kestrelHost;
  document.body.innerHTML = '';
});

async function firstRun(found: string | null, status: Partial<Status> = {}) {
  const fake = fakeHost(found, status);
  const game = useGameStore();
  await game.init();
  const wrapper = mount(FirstRun, { attachTo: document.body });
  await flushPromises();
  return { fake, game, wrapper };
}

describe('FirstRun', () => {
  it('offers the folder the search found, and accepting it makes the files ready', async () => {
    const { game, wrapper } = await firstRun(GOOD);
    expect(wrapper.text()).toContain('Found your Yuri');
    expect(wrapper.get('[data-testid=setup-found]').text()).toBe(GOOD);
    await wrapper.get('button.btn--primary').trigger('click');
    await flushPromises();
    expect(game.resources.ready).toBe(true);
  });

  it.each([
    ['a folder without ra2md.mix is refused and the screen stays', '/home/u/Music', true, false],
    ['a valid folder completes the setup', GOOD, false, true],
  ])('dropped: %s', async (_name, path, wrongShown, ready) => {
    const { fake, game, wrapper } = await firstRun(null);
    expect(wrapper.text()).toContain('Where is Yuri');
    fake.emit('kest://file-drop', { type: 'enter', paths: [], position: { x: 1, y: 1 } });
    await flushPromises();
    expect(wrapper.get('[data-testid=setup-drop]').classes()).toContain('setup__drop--over');
    fake.emit('kest://file-drop', { type: 'drop', paths: [path, '/other'], position: { x: 1, y: 1 } });
    await flushPromises();
    expect(wrapper.get('[data-testid=setup-drop]').classes()).not.toContain('setup__drop--over');
    expect(wrapper.text().includes('No ra2md.mix in that folder')).toBe(wrongShown);
    expect(game.resources.ready).toBe(ready);
    expect(fake.host.invoke).toHaveBeenCalledWith('kest_set_retail', { path });
  });

  it('a folder picked by hand is stored even when wrong, and the screen says so', async () => {
    const { fake, wrapper } = await firstRun(null);
    await wrapper.get('button.btn--primary').trigger('click');
    await flushPromises();
    expect(fake.host.invoke).toHaveBeenCalledWith('kest_configure', { kind: 'retail' });
    expect(wrapper.get('[role=alert]').text()).toContain('No ra2md.mix');
  });

  it('with the engine missing asks for it first, and searches once it is there', async () => {
    const { fake, wrapper, game } = await firstRun(GOOD, { executable: false });
    expect(wrapper.text()).toContain('The game engine is missing');
    expect(fake.host.invoke).not.toHaveBeenCalledWith('kest_detect_retail', {});
    fake.state.executable = true;
    await wrapper.get('button.btn--primary').trigger('click');
    await flushPromises();
    expect(fake.host.invoke).toHaveBeenCalledWith('kest_configure', { kind: 'executable' });
    expect(game.resources.reason).toBe('no_resources');
    expect(wrapper.text()).toContain('Choose another folder');
  });

  it('stops listening for drops when it goes away', async () => {
    const { fake, wrapper } = await firstRun(null);
    expect(fake.listeners.get('kest://file-drop')?.size).toBe(1);
    wrapper.unmount();
    expect(fake.listeners.get('kest://file-drop')?.size).toBe(0);
  });
});

describe('GameFilesPanel', () => {
  const stubs = { global: { stubs: { RouterLink: { template: '<a class="files__link"><slot /></a>' } } } };

  it.each([
    ['engine missing', { executable: false, detail: null }, {}, /^Choose the kestrel executable first$/],
    ['folder set but incomplete', { retail: false, detail: '/g/x' }, {}, /incomplete: \/g\/x is missing.*never uploaded/s],
    ['ready', { retail: true, detail: '/g/x' }, {}, /Game files.*Game build · abc\.net.*Choose game folder/s],
    ['compact, nothing set', { retail: false, detail: null }, { compact: true }, /Yuri's Revenge game folder.*1 of 2 done.*Choose your Yuri's Revenge folder first · Files are read/s],
  ])('%s', async (_name, status, props, text) => {
    fakeHost(null, status);
    await useGameStore().init();
    const wrapper = mount(GameFilesPanel, { props, ...stubs });
    expect(wrapper.text()).toMatch(text);
  });

  it('counts the account as a step and offers a guest to link an e-mail', async () => {
    fakeHost(null, { retail: false });
    const session = useSessionStore();
    session.session = { user_id: 'u1' } as never;
    session.account = { user: { username: 'g' }, devices: [{ id: 'd' }] } as never;
    await useGameStore().init();
    const wrapper = mount(GameFilesPanel, { props: { compact: true, account: true }, ...stubs });
    expect(wrapper.text()).toContain('1 of 3 done');
    expect(wrapper.find('.files__link').text()).toBe('Link email');
    session.dispose();
  });
});

describe('RejoinDialog', () => {
  async function dialog(active: unknown, error = '') {
    fakeHost(null);
    const rejoin = useRejoinStore();
    rejoin.$patch({ active: active as never, prompting: true, error });
    const wrapper = mount(RejoinDialog, { attachTo: document.body });
    await flushPromises();
    return { rejoin, wrapper, text: () => document.body.textContent ?? '' };
  }

  it.each([
    [{ game_id: 'g', map_name: 'Dune', left_seconds: 61 }, '', /Dune.*You have 2 min left.*Give up game.*Back to game/s],
    [{ game_id: 'g', map_name: 'Dune' }, 'invalid_map', /Dune.*Your last game is still running\. Go back.*Invalid map/s],
    [null, 'no_such_key_here', /Request failed.*Close/s],
  ])('shows %j with error %s', async (active, error, text) => {
    const { text: shown } = await dialog(active, error);
    expect(shown()).toMatch(text);
  });

  it.each([
    // A running game: the safe answer is going back, never giving it up by a stray Enter.
    [{ game_id: 'g', map_name: 'Dune' }, 'Back to game'],
    [null, 'Close'],
  ])('with %j the focus starts on %s', async (active, label) => {
    await dialog(active);
    const focused = document.activeElement as HTMLElement | null;
    expect(focused?.tagName).toBe('BUTTON');
    expect(focused?.textContent?.trim()).toBe(label);
    expect(focused?.closest('[role=dialog]')).not.toBeNull();
  });

  it('closing stops the prompt', async () => {
    const { rejoin } = await dialog(null);
    (document.body.querySelector('.modal__actions button') as HTMLButtonElement).click();
    expect(rejoin.prompting).toBe(false);
  });
});

describe('run handles', () => {
  it('subscribe before the command, pass lines on, and end both subscriptions at the exit or a failed start', async () => {
    const fake = fakeHost(null);
    const lines: string[] = [];
    const order: string[] = [];
    fake.host.invoke.mockImplementationOnce(async (name: string) => {
      order.push(`${name} after ${fake.listeners.get('kest://status')?.size}+${fake.listeners.get('kest://exit')?.size}`);
      return null;
    });
    const run = await runEngine(() => window.kestrelHost!.invoke('kest_spawn'));
    expect(order).toEqual(['kest_spawn after 1+1']);
    run.onStatus((l) => lines.push(l));
    fake.emit('kest://status', 'one');
    fake.emit('kest://exit', 10);
    fake.emit('kest://status', 'late');
    expect(await run.finished).toEqual({ exitCode: 10, report: { result: 'won', exit_code: 10 } });
    expect(lines).toEqual(['one']);
    expect([fake.listeners.get('kest://status')?.size, fake.listeners.get('kest://exit')?.size]).toEqual([0, 0]);

    await expect(runEngine(() => Promise.reject(new Error('kestrel is already running')))).rejects.toThrow('already running');
    expect([fake.listeners.get('kest://status')?.size, fake.listeners.get('kest://exit')?.size]).toEqual([0, 0]);
  });
});

describe('dropped map files', () => {
  it.each([
    ['invalid_map', 'invalid_map'],
    ['map_too_large', 'map_too_large'],
    ['No such file or directory', 'request_failed'],
  ])('the host refusing with %s fails with %s', async (message, key) => {
    const fake = fakeHost(null);
    fake.host.invoke.mockImplementationOnce(() => Promise.reject(message));
    await expect(useGameStore().readDroppedMap('/x/a.map')).rejects.toThrow(key);
  });

  it('an accepted file comes back as its bytes', async () => {
    const fake = fakeHost(null);
    fake.host.invoke.mockResolvedValueOnce(new Uint8Array([1, 2, 3]));
    const file = await useGameStore().readDroppedMap('/x/a.MAP');
    expect(fake.host.invoke).toHaveBeenCalledWith('kest_read_dropped_map', { path: '/x/a.MAP' });
    expect([...new Uint8Array(await file.arrayBuffer())]).toEqual([1, 2, 3]);
  });
});

describe('GameRoot', () => {
  // An engine beaten early ends long before the others: its own tries give up while the service
  // still counts the game as running, and only the room's word that the game ended brings it. The
  // game store is idle by then, or in error when the engine failed.
  it.each([
    ['idle', 'finished', true],
    ['error', 'finished', true],
    ['error', 'aborted', false],
  ] as const)('game %s, the room ending the game as %s: the last game is shown %s', async (phase, status, shown) => {
    vi.useFakeTimers();
    try {
      const { fakeAdapter } = await import('../../game/fake-adapter');
      const { useLastGameStore } = await import('../../game/lastGame');
      const { useRoomStore } = await import('../../services/room');
      const GameRoot = (await import('./GameRoot.vue')).default;
      setEngineAdapter(fakeAdapter().adapter);
      useGameStore().phase = phase;
      const session = useSessionStore();
      session.session = { user_id: 'u1' } as never;
      let record: Record<string, unknown> = { game_id: 'g1', status: 'running' };
      const rpc = vi.fn(async (id: string) => (id === 'stats.history' ? { games: [record] } : {}));
      Object.assign(session, { rpc });
      const history = () => rpc.mock.calls.filter(([id]) => id === 'stats.history').length;
      const last = useLastGameStore();
      last.started('g1');
      const root = mount(GameRoot, { attachTo: document.body });
      await vi.advanceTimersByTimeAsync(20_000);
      expect([history(), last.result]).toEqual([phase === 'idle' ? 5 : 0, null]);

      const before = history();
      record = { game_id: 'g1', status: 'finished', result: { outcome: 'win' } };
      useRoomStore().ended = { game_id: 'g1', status };
      await vi.advanceTimersByTimeAsync(0);
      expect(last.result).toEqual(shown ? record : null);
      expect(history() - before).toBe(shown ? 1 : 0);
      root.unmount();
      session.dispose();
    } finally {
      vi.useRealTimers();
    }
  });
});
