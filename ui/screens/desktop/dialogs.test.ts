import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import CloseDialog from './CloseDialog.vue';
import CrashDialog from './CrashDialog.vue';
import SettingsDialog from './SettingsDialog.vue';
import DesktopShell from './DesktopShell.vue';
import { useDesktopStore } from '../../desktop/desktop';
import { useGameStore } from '../../game/game';
import { fakeGameSession } from '../../game/fake-adapter';
import { useToastStore } from '../../app/toast';
import { useSessionStore } from '../../services/session';
import { createAppRouter } from '../router';
import { setLocale } from '../../services/catalogue';

type Answer = (args: Record<string, unknown>) => unknown;

function fakeHost(answers: Record<string, Answer> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  window.kestrelHost = {
    invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
      calls.push([name, args]);
      const answer = answers[name];
      return answer ? answer(args) : null;
    }),
    listen: vi.fn(async () => () => undefined),
  };
  return calls;
}

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
  setLocale('en');
  document.body.innerHTML = '';
});

afterEach(() => {
  delete window.kestrelHost;
  vi.restoreAllMocks();
});

const body = () => document.body;
const button = (text: string) =>
  [...body().querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

describe('close dialog', () => {
  it.each([
    ['remembered tray', true, 'Move to tray', 'tray', ['kest_hide']],
    ['remembered quit', true, 'Quit KESTREL', 'quit', ['kest_quit']],
    ['tray once', false, 'Move to tray', 'ask', ['kest_hide']],
    ['quit once', false, 'Quit KESTREL', 'ask', ['kest_quit']],
  ])('%s', async (_name, remember, choice, stored, calls) => {
    const host = fakeHost();
    const desktop = useDesktopStore();
    desktop.closePrompt = true;
    const w = mount(CloseDialog, { attachTo: body() });
    await flushPromises();
    const box = body().querySelector<HTMLInputElement>('input[type=checkbox]')!;
    expect(box.checked).toBe(true);
    if (!remember) {
      box.click();
      await flushPromises();
    }
    button(choice).click();
    await flushPromises();
    expect(desktop.closePrompt).toBe(false);
    expect(desktop.closeAction).toBe(stored);
    expect(host.map((c) => c[0])).toEqual(calls);
    w.unmount();
  });

  it('Escape only closes it', async () => {
    const host = fakeHost();
    const desktop = useDesktopStore();
    desktop.closePrompt = true;
    const w = mount(CloseDialog, { attachTo: body() });
    await flushPromises();
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect([desktop.closePrompt, desktop.closeAction, host.length]).toEqual([false, 'ask', 0]);
    w.unmount();
  });
});

describe('crash dialog', () => {
  const log: string = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n');
  // key, game id, engine log answer, title, text, log shown (undefined: no log section)
  const cases: [string, string, string, Answer, string, string, string | null | undefined][] = [
    ['engine failure online', 'engine_failed', 'aa-1', (): string => log, 'The game stopped unexpectedly', 'The other players', 'line 19\n'],
    ['engine failure solo', 'replay_failed', '', (): string => log, 'The game stopped unexpectedly', 'could not be kept', 'line 30'],
    ['empty log', 'engine_failed', '', () => '\n', 'The game stopped unexpectedly', 'could not be kept', null],
    ['unreadable log', 'engine_failed', '', () => Promise.reject(new Error('nope')), 'The game stopped unexpectedly', '', null],
    ['another error', 'spawn_failed', '', (): string => log, 'The game could not start', '', undefined],
  ];
  it.each(cases)('%s', async (_name, key, gameId, engineLog, title, text, shown) => {
    const host = fakeHost({ kest_engine_log: engineLog });
    const game = useGameStore();
    Object.assign(game, { phase: 'error', error: key, gameId, errorDetail: 'exit 3' });
    const reset = vi.spyOn(game, 'reset');
    const w = mount(CrashDialog, { attachTo: body() });
    await flushPromises();
    expect(body().querySelector('h2')?.textContent?.trim()).toBe(title);
    expect(body().textContent).toContain(text);
    expect(body().textContent).toContain('exit 3');
    const pre = body().querySelector('[data-test=crash-log]');
    if (shown === undefined) {
      expect(host.some((c) => c[0] === 'kest_engine_log')).toBe(false);
      expect(body().textContent).not.toContain("engine's last output");
    } else if (shown === null) {
      expect(pre).toBeNull();
      expect(body().textContent).toContain('The engine left no output.');
    } else {
      expect(host.find((c) => c[0] === 'kest_engine_log')?.[1]).toEqual({ lines: 12 });
      expect(pre?.textContent?.split('\n')).toHaveLength(12);
      expect(pre?.textContent).toContain(shown);
    }
    button('OK').click();
    expect(reset).toHaveBeenCalled();
    w.unmount();
  });

  it('copies a report with the error key and the last 200 log lines, or says the clipboard refused', async () => {
    const host = fakeHost({ kest_engine_log: (a) => (a.lines === 200 ? 'tail of log\n' : 'x') });
    Object.assign(useGameStore(), { phase: 'error', error: 'engine_failed', build: 'b1' });
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const w = mount(CrashDialog, { attachTo: body() });
    await flushPromises();
    button('Copy diagnostics').click();
    await flushPromises();
    expect(host.some((c) => c[0] === 'kest_engine_log' && c[1].lines === 200)).toBe(true);
    const report = writeText.mock.calls[0]![0];
    expect(report.split('\n')).toEqual([
      'KESTREL launcher, game version b1',
      navigator.userAgent,
      'Error: engine_failed',
      '--- engine log ---',
      'tail of log',
    ]);
    expect(useToastStore().toasts.at(-1)).toMatchObject({ text: 'Diagnostics copied', kind: 'success' });
    writeText.mockRejectedValueOnce(new Error('denied'));
    button('Copy diagnostics').click();
    await flushPromises();
    expect(useToastStore().toasts.at(-1)).toMatchObject({ text: "Couldn't write to the clipboard", kind: 'error' });
    w.unmount();
  });
});

describe('settings overlay', () => {
  async function open(tab: string, answers: Record<string, Answer>) {
    const host = fakeHost(answers);
    const desktop = useDesktopStore();
    desktop.settingsTab = tab;
    const w = mount(SettingsDialog, { attachTo: body() });
    await flushPromises();
    return { host, desktop, w };
  }
  const box = () => body().querySelector<HTMLInputElement>('[data-test=autostart]')!;

  it.each([
    ['on', () => true, true],
    ['query fails', () => Promise.reject(new Error('no launch agents')), false],
  ])('autostart shows %s at opening', async (_n, answer, shown) => {
    const { w } = await open('client', { kest_autostart: answer });
    expect(box().checked).toBe(shown);
    w.unmount();
  });

  it('autostart change that fails shows an error and the last known state', async () => {
    const { host, w } = await open('client', {
      kest_autostart: (a) => (a.enabled === undefined ? false : Promise.reject(new Error('denied'))),
    });
    box().click();
    await flushPromises();
    expect(host.filter((c) => c[0] === 'kest_autostart').map((c) => c[1])).toEqual([{}, { enabled: true }]);
    expect(box().checked).toBe(false);
    expect(useToastStore().toasts.at(-1)).toMatchObject({ text: 'Request failed', kind: 'error' });
    w.unmount();
  });

  it.each([
    [false, ['Game', 'Alerts', 'Launcher', 'Advanced']],
    [true, ['Game', 'Alerts', 'Launcher', 'Account', 'Advanced']],
  ])('tabs when signed in %s', async (signedIn, names) => {
    if (signedIn) (useSessionStore() as unknown as { session: unknown }).session = { user_id: 'u', username: 'ada' };
    const { w } = await open('alerts', { kest_autostart: () => false });
    expect([...body().querySelectorAll('[role=tab]')].map((e) => e.textContent?.trim())).toEqual(names);
    expect(body().querySelector('[role=tab][aria-selected=true]')?.textContent?.trim()).toBe('Alerts');
    w.unmount();
  });

  it('advanced shows the folder and engine from kest_status; Escape closes', async () => {
    const { desktop, w } = await open('advanced', {
      kest_autostart: () => false,
      kest_status: () => ({ executable: true, retail: true, detail: '/games/yr', engine_path: '/opt/k', engine_bundled: false }),
    });
    const panel = body().querySelector('[role=tabpanel]')!;
    expect(panel.textContent).toContain('/games/yr');
    expect(panel.textContent).toContain('/opt/k');
    expect(panel.textContent).toContain('Choose engine');
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(desktop.settingsTab).toBe('');
    w.unmount();
  });
});

describe('desktop shell covers', () => {
  // A screen's first load compiles its whole chunk, seconds on a busy machine: done once here,
  // outside the tests' own time.
  beforeAll(async () => {
    await Promise.all([import('../play/PlayView.vue'), import('../solo/SoloView.vue')]);
  }, 60_000);

  it.each([
    ['running, play section', 'running', '/lobby', true, false],
    ['running, solo section', 'running', '/solo', false, true],
    ['spawning, play section', 'spawning', '/lobby', true, false],
    ['idle', 'idle', '/lobby', false, false],
  ] as const)('%s', async (_n, phase, path, panel, statusItem) => {
    fakeHost();
    useGameStore().phase = phase;
    const session = useSessionStore();
    (session as unknown as { session: unknown }).session = { user_id: 'u', username: 'ada' };
    session.restore = (async () => true) as typeof session.restore;
    const desktop = useDesktopStore();
    desktop.inGame = phase === 'spawning' || phase === 'running';
    const router = createAppRouter(createMemoryHistory());
    await router.push(path);
    const w = mount(DesktopShell, { global: { plugins: [router] } });
    await flushPromises();
    expect(w.find('.game-panel').exists()).toBe(panel);
    expect((w.find('.shell__screen').element as HTMLElement).style.display === 'none').toBe(panel);
    expect(w.text().includes('· View')).toBe(statusItem);
    w.unmount();
  });

  // The service's configuration as /kest/config hands it over, the engine's build, the route.
  it.each([
    ['a build the service does not allow', { allowed_builds: ['b2', 'b3'] }, 'b1', '/lobby', true],
    ['the same outside the solo screen only', { allowed_builds: ['b2'] }, 'b1', '/solo', false],
    ['an allowed build', { allowed_builds: ['b2', 'b1'] }, 'b1', '/lobby', false],
    ['an empty list allows every build', { allowed_builds: [] }, 'b1', '/lobby', false],
    ['no list', {}, 'b1', '/lobby', false],
    ['a list that is no list of texts', { allowed_builds: 'b2' }, 'b1', '/lobby', false],
    ['texts among other things still count', { allowed_builds: [7, 'b2'] }, 'b1', '/lobby', true],
    ['an engine that has not told its build yet', { allowed_builds: ['b2'] }, '', '/lobby', false],
    ['a launcher below the least level', { min_launcher: 3 }, 'b1', '/lobby', true],
  ])('update cover: %s', async (_n, config, build, path, covered) => {
    fakeHost();
    // The screen under the cover asks the engine for its build: this one answers it.
    await fakeGameSession({ build, start: false });
    useGameStore().build = build;
    const session = useSessionStore();
    (session as unknown as { session: unknown }).session = { user_id: 'u', username: 'ada' };
    session.restore = (async () => true) as typeof session.restore;
    session.config = config as never;
    const router = createAppRouter(createMemoryHistory());
    await router.push(path);
    const w = mount(DesktopShell, { global: { plugins: [router] } });
    await flushPromises();
    expect(w.find('main').attributes('data-cover')).toBe(covered ? 'update' : undefined);
    expect(w.text().includes('Update to play online')).toBe(covered);
    w.unmount();
  });
});
