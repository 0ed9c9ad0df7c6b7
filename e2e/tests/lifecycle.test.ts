import { mkdirSync, writeFileSync, readdirSync, symlinkSync, existsSync } from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { RawPage } from '../harness/cdp';
import { startDisplay, type Display } from '../harness/display';
import {
  Launcher,
  Sandbox,
  closeMainWindow,
  mainWindowSize,
  resizeMainWindow,
  visibleMainWindows,
  waitFor,
} from '../harness/launcher';

// A window manager, so a close request reaches the window the way its close button sends it.
let display: Display;
const cleanups: (() => Promise<void> | void)[] = [];

beforeAll(async () => {
  display = await startDisplay({ wm: true });
});

afterEach(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
});

afterAll(async () => {
  await display?.stop();
});

function sandbox(): Sandbox {
  const box = new Sandbox();
  cleanups.push(() => box.remove());
  return box;
}

async function launch(box: Sandbox, opts: Parameters<typeof Launcher.start>[2] = {}) {
  const launcher = await Launcher.start(box, display, opts);
  cleanups.push(() => launcher.stop());
  return launcher;
}

/** Waits until the page has mounted, which happens after it reported ready to the host. */
async function pageReady(launcher: Launcher): Promise<void> {
  // Poll on a timer: a hidden window runs no animation frames.
  await launcher.page!.waitForFunction(() => document.querySelector('.start') !== null, undefined, {
    polling: 100,
  });
}

describe('closing the window', () => {
  it('ends the launcher when the page never got ready, even with the page broken', async () => {
    // With scripts off the page can never report ready.
    const launcher = await launch(sandbox(), {
      connect: false,
      env: { QTWEBENGINE_CHROMIUM_FLAGS: '--blink-settings=scriptEnabled=false' },
    });
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    await closeMainWindow(display);
    expect(await launcher.waitForExit()).toEqual({ code: 0, signal: null });
  });

  it('only asks the page once it is ready', async () => {
    const launcher = await launch(sandbox());
    await pageReady(launcher);
    await launcher.page!.evaluate(() => {
      const seen: unknown[] = [];
      (window as unknown as { closeRequests: unknown[] }).closeRequests = seen;
      void window.kestrelHost!.listen('kest://close-requested', (payload) => seen.push(payload));
    });
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    await closeMainWindow(display);
    const requests = await waitFor('a close request', () =>
      launcher.page!.evaluate(() => {
        const seen = (window as unknown as { closeRequests: unknown[] }).closeRequests;
        return seen.length ? seen : null;
      }),
    );
    expect(requests).toEqual([null]);
    // The page answers with its close dialog: the window stays and the launcher runs on.
    await launcher.page!.locator('[role=dialog]').waitFor();
    expect(await visibleMainWindows(display)).toHaveLength(1);
    expect(launcher.running).toBe(true);
  });
});

describe('starting', () => {
  it.each([
    [['--hidden'], false],
    [['--hidden', '--other'], false],
    [['--other', '--hidden'], false],
    [['--HIDDEN'], true],
    [['-hidden'], true],
    [[], true],
  ])('with arguments %j shows the window: %s', async (args, shown) => {
    const launcher = await launch(sandbox(), { args });
    await pageReady(launcher);
    // Give a window that should not appear the time to do so.
    await new Promise((r) => setTimeout(r, 500));
    expect((await visibleMainWindows(display)).length).toBe(shown ? 1 : 0);
  });

  it('folds a second start into the first, which comes forward', async () => {
    const box = sandbox();
    const first = await launch(box, { args: ['--hidden'] });
    await pageReady(first);
    expect(await visibleMainWindows(display)).toHaveLength(0);

    const second = await launch(box, { connect: false });
    expect(await second.waitForExit()).toEqual({ code: 0, signal: null });
    await waitFor('the first window', async () => (await visibleMainWindows(display)).length === 1);
    expect(first.running).toBe(true);
    // The second start left no window of its own.
    expect(await visibleMainWindows(display)).toHaveLength(1);
  });

  it('removes spawn and replay leftovers of earlier runs, plain files too', async () => {
    const box = sandbox();
    mkdirSync(path.join(box.tmp, 'kestrel-spawn-a1B2c3', 'replays'), { recursive: true });
    writeFileSync(path.join(box.tmp, 'kestrel-spawn-a1B2c3', 'spawn.ini'), '[Settings]\n');
    mkdirSync(path.join(box.tmp, 'kestrel-replay-zz9'));
    writeFileSync(path.join(box.tmp, 'kestrel-spawn-file'), 'x');
    writeFileSync(path.join(box.tmp, 'kestrel-replay-'), 'x');
    mkdirSync(path.join(box.tmp, 'keep-me'));
    writeFileSync(path.join(box.tmp, 'keep-me', 'precious'), 'x');
    symlinkSync(path.join(box.tmp, 'keep-me'), path.join(box.tmp, 'kestrel-replay-link'));
    writeFileSync(path.join(box.tmp, 'kestrel-other'), 'x');

    await launch(box);
    const left = await waitFor('the cleanup', () => {
      const names = readdirSync(box.tmp).filter((n) => /^kestrel-(spawn|replay)-/.test(n));
      return names.length === 0 ? readdirSync(box.tmp) : null;
    });
    expect(left).toEqual(expect.arrayContaining(['keep-me', 'kestrel-other']));
    expect(existsSync(path.join(box.tmp, 'keep-me', 'precious'))).toBe(true);
  });

  it('fails with status 101 and says so when it cannot start', async () => {
    const launcher = await launch(sandbox(), {
      connect: false,
      env: { DISPLAY: ':999', QT_QPA_PLATFORM: 'xcb' },
    });
    expect(await launcher.waitForExit()).toEqual({ code: 101, signal: null });
    expect(launcher.output).toContain('error while running the KESTREL launcher');
  });
});

describe('quitting', () => {
  it('kest_quit with no engine ends the process at once with status 0', async () => {
    const launcher = await launch(sandbox());
    await pageReady(launcher);
    const started = Date.now();
    void launcher.invoke('kest_quit').catch(() => {});
    expect(await launcher.waitForExit(5000)).toEqual({ code: 0, signal: null });
    // No engine to wait for: far below the 3 s an engine could take.
    expect(Date.now() - started).toBeLessThan(2500);
  });

  it('kest_quit ends the process while a probe is stuck, and a new start gets a window', async () => {
    const box = sandbox();
    const game = path.join(box.home, 'Games', 'Yuri');
    mkdirSync(game, { recursive: true });
    writeFileSync(path.join(game, 'ra2md.mix'), '');
    const launcher = await launch(box, { env: { KESTREL_DOUBLE_PROBE_WAIT_MS: '60000' } });
    await pageReady(launcher);
    expect(await launcher.invoke('kest_set_retail', { path: game })).toEqual({ value: true });
    const probe = launcher.invoke('kest_probe').catch(() => ({}));
    // The probe holds a pool thread; it never answers before the quit.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    void launcher.invoke('kest_quit').catch(() => {});
    expect(await launcher.waitForExit(8000)).toEqual({ code: 0, signal: null });
    void probe;

    // The same user starts again: a launcher of its own, not a hand-over to a stuck one.
    const second = await launch(box);
    await pageReady(second);
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
  });
});

describe('the window', () => {
  it('opens at 1280 by 800 and remembers its size across runs', async () => {
    const box = sandbox();
    const first = await launch(box);
    await pageReady(first);
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    expect(await mainWindowSize(display)).toEqual({ width: 1280, height: 800 });
    await resizeMainWindow(display, 1300, 760);
    await waitFor('the new size', async () => (await mainWindowSize(display)).width === 1300);
    void first.invoke('kest_quit').catch(() => {});
    await first.waitForExit();

    const second = await launch(box);
    await pageReady(second);
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    expect(await mainWindowSize(display)).toEqual({ width: 1300, height: 760 });
  });

  it('maximises and restores on kest_toggle_maximize', async () => {
    const launcher = await launch(sandbox());
    await pageReady(launcher);
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    expect(await launcher.invoke('kest_toggle_maximize')).toEqual({ value: null });
    await waitFor('a maximised window', async () => (await mainWindowSize(display)).width > 1280);
    expect(await launcher.invoke('kest_toggle_maximize')).toEqual({ value: null });
    await waitFor('the window restored', async () => (await mainWindowSize(display)).width === 1280);
    expect(await mainWindowSize(display)).toEqual({ width: 1280, height: 800 });
  });

  it('does not shrink below 1120 by 700', async () => {
    const launcher = await launch(sandbox());
    await pageReady(launcher);
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    await resizeMainWindow(display, 800, 500).catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    const size = await mainWindowSize(display);
    expect(size.width).toBeGreaterThanOrEqual(1120);
    expect(size.height).toBeGreaterThanOrEqual(700);
  });
});

describe('the page stays inside the launcher', () => {
  it('gets no new windows', async () => {
    const launcher = await launch(sandbox(), { connect: false });
    const raw = await waitFor('the page', async () => {
      const page = await RawPage.open(launcher.port);
      const ready = await page.evaluate("document.querySelector('.start') !== null");
      if (ready) return page;
      page.close();
      return null;
    });
    cleanups.push(() => raw.close());
    expect(await raw.evaluate("String(window.open('https://example.com/'))")).toBe('null');
    expect(await raw.evaluate('location.href')).toBe('kestrel://app/login');
  });
});
