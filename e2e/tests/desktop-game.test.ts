// The desktop program around a running game, in the real launcher with the engine double: the
// window hides while a game plays and comes back when it ends; an engine failure opens the crash
// dialog whose copied report holds the engine's last lines and none of the page's stored secrets;
// quitting while a game runs asks first and then ends the engine with the launcher. Each test
// starts the launcher anew, since the double's behaviour is fixed per launcher.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, closeMainWindow, visibleMainWindows, waitFor } from '../harness/launcher';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';

let display: Display;
let service: LocalService;
let box: Sandbox;
let launcher: Launcher | undefined;

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  service = new LocalService();
  await service.start();
  box = new Sandbox({ gameFiles: true });
});

afterEach(async () => {
  await launcher?.stop();
  launcher = undefined;
});

afterAll(async () => {
  await service?.stop();
  box?.remove();
  await display?.stop();
});

async function start(env: NodeJS.ProcessEnv): Promise<Page> {
  launcher = await Launcher.start(box, display, { env });
  const page = launcher.page!;
  await page.evaluate(() => localStorage.setItem('kest.locale', 'en'));
  await page.goto('kestrel://app/solo');
  await page.waitForSelector('.shell');
  await waitFor('the main window', windowShown);
  return page;
}

const windowShown = async () => (await visibleMainWindows(display)).length === 1;
const phase = (page: Page) => withStore(page, 'game', (g) => g.phase as string);

/** Opens the engine's menu without waiting for it to end. */
function openMenu(page: Page): Promise<void> {
  return withStore(page, 'game', (g) => {
    void g.launchMenu();
  });
}

function enginePids(): number[] {
  try {
    return execFileSync('pgrep', ['-P', String(launcher!.child.pid), '-x', 'kestrel'], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

// A process that ended but is not reaped yet counts as ended.
const alive = (pid: number) => {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

describe('a game and the window', () => {
  it('hides the window while the game plays and brings it back when it ends', async () => {
    const page = await start({ KESTREL_DOUBLE_DURATION_MS: '5000' });
    await openMenu(page);
    await waitFor('the game to run', async () => (await phase(page)) === 'running');
    await waitFor('the window to hide', async () => !(await windowShown()), 5000);
    expect(await phase(page)).toBe('running');
    await waitFor('the window to come back', windowShown, 15_000);
    expect(await phase(page)).toBe('finished');
  });

  it('shows the crash dialog after an engine failure, and its report keeps no stored secret', async () => {
    const page = await start({
      KESTREL_DOUBLE_DURATION_MS: '500',
      KESTREL_DOUBLE_EXIT_CODE: '7',
      KESTREL_DOUBLE_LINES: 'Loading rulesmd.ini\nTheater TEMPERATE ready',
    });
    // Signed in, so a session and the device key sit in the page's storage.
    await withStore(page, 'session', (s) => s.guest());
    await waitFor('the connection', () => withStore(page, 'session', (s) => s.status === 'online'), 30_000);
    await openMenu(page);
    const dialog = page.locator('[role=dialog]');
    await dialog.waitFor({ timeout: 15_000 });
    expect(await withStore(page, 'game', (g) => [g.phase, g.error])).toEqual(['error', 'engine_failed']);
    expect(await dialog.locator('h2').textContent()).toBeTruthy();
    const shown = (await dialog.locator('[data-test=crash-log]').textContent()) ?? '';
    expect(shown).toContain('Theater TEMPERATE ready');

    await page.evaluate(() => {
      const w = window as unknown as { copied: string[] };
      w.copied = [];
      navigator.clipboard.writeText = async (text: string) => void w.copied.push(text);
    });
    await dialog.locator('button', { hasText: 'Copy diagnostics' }).click();
    const report = await waitFor('the copied report', () =>
      page.evaluate(() => (window as unknown as { copied: string[] }).copied[0]),
    );
    const lines = report.split('\n');
    expect(lines[0]).toMatch(/^KESTREL launcher, game version \S+/);
    expect(lines).toContain('Error: engine_failed');
    expect(lines).toContain('--- engine log ---');
    const log = lines.slice(lines.indexOf('--- engine log ---') + 1);
    expect(log.join('\n')).toContain('Loading rulesmd.ini\nTheater TEMPERATE ready');

    // Every stored value long enough to be a key or token: none of them may travel in the report.
    const stored = await page.evaluate(() => {
      const out: string[] = [];
      for (const area of [localStorage, sessionStorage]) {
        for (let i = 0; i < area.length; i++) {
          const raw = area.getItem(area.key(i)!) ?? '';
          const found = raw.match(/[A-Za-z0-9_\-.]{16,}/g) ?? [];
          out.push(...found);
        }
      }
      return out;
    });
    const session = await page.evaluate(() => localStorage.getItem('kest.session') ?? '');
    expect(session).not.toBe('');
    expect(stored.length).toBeGreaterThan(0);
    for (const secret of stored) expect(report).not.toContain(secret);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await phase(page)).toBe('idle');
  });

  it('asks before quitting while a game runs, then ends the engine with the launcher', async () => {
    // Without a duration the engine's menu stays until it is ended.
    const page = await start({});
    await openMenu(page);
    await waitFor('the game to run', async () => (await phase(page)) === 'running');
    const engines = enginePids();
    expect(engines).toHaveLength(1);

    await closeMainWindow(display);
    const dialog = page.locator('[role=dialog]');
    await dialog.waitFor();
    await page.locator('[role=dialog] input[type=checkbox]').uncheck();
    await page.locator('[data-test=close-quit]').click();
    const confirm = page.locator('[role=dialog]', { hasText: 'End game and quit' });
    await confirm.waitFor();
    // Declining keeps both running.
    await confirm.locator('.btn--ghost').click();
    await confirm.waitFor({ state: 'detached' });
    expect(launcher!.running).toBe(true);
    expect(alive(engines[0]!)).toBe(true);

    await closeMainWindow(display);
    await dialog.waitFor();
    await page.locator('[role=dialog] input[type=checkbox]').uncheck();
    await page.locator('[data-test=close-quit]').click();
    await confirm.waitFor();
    // The page goes away with the process, so the click is not waited on.
    await page.evaluate(() =>
      setTimeout(() => document.querySelector<HTMLElement>('[role=dialog] .btn--danger')!.click(), 50),
    );
    expect(await launcher!.waitForExit()).toEqual({ code: 0, signal: null });
    await waitFor('the engine to end', () => !alive(engines[0]!), 10_000);
  });
});
