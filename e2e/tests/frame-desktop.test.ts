// The desktop frame in the real launcher: closing asks, reload keys do nothing, outside links go
// to the browser, tray labels follow the language, the settings overlay, the keyboard alone, and
// the frame at both window sizes in both languages. With KEST_SHOTS set to a folder, screenshots
// are saved there.
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import {
  Launcher,
  Sandbox,
  closeMainWindow,
  resizeMainWindow,
  visibleMainWindows,
  waitFor,
} from '../harness/launcher';
import { LocalService } from '../harness/service';
import { seriousViolations } from '../harness/axe';

const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let service: LocalService;
let launcher: Launcher;
let page: Page;
let opened: string;

function fakeBrowser(sandbox: Sandbox): NodeJS.ProcessEnv {
  const bin = path.join(sandbox.root, 'bin');
  mkdirSync(bin, { recursive: true });
  opened = path.join(sandbox.root, 'opened');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do echo "$a" >> "${opened}"; done\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  return { PATH: `${bin}:${process.env.PATH}` };
}

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  box = new Sandbox({ gameFiles: true });
  service = new LocalService();
  await service.start();
  launcher = await Launcher.start(box, display, { env: fakeBrowser(box) });
  page = launcher.page!;
  await page.waitForSelector('.start');
  await page.evaluate(() => localStorage.setItem('kest.locale', 'en'));
});

afterAll(async () => {
  await launcher?.stop();
  await service?.stop();
  box?.remove();
  await display?.stop();
});

async function go(url: string, locale = 'en'): Promise<void> {
  await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await page.goto(`kestrel://app${url}`);
  await page.waitForSelector('.start');
  await page.waitForFunction(() => document.fonts.status === 'loaded');
}

async function shoot(name: string): Promise<void> {
  if (shots) await page.screenshot({ path: path.join(shots, `frame-${name}.png`) });
}

const windowShown = async () => (await visibleMainWindows(display)).length === 1;

// The bridge object is frozen; its framing goes through JSON.stringify, so that is where the
// arguments of `kest_set_tray` can be seen.
async function watchTray(): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { trays: unknown[] };
    w.trays = [];
    const stringify = JSON.stringify;
    JSON.stringify = function (value: unknown, ...rest: unknown[]) {
      if (value && typeof value === 'object' && 'labels' in value) w.trays.push(structuredClone(value));
      return (stringify as (...a: unknown[]) => string)(value, ...rest);
    } as typeof JSON.stringify;
  });
}

const lastTray = () =>
  page.evaluate(() => (window as unknown as { trays: { labels: unknown }[] }).trays.at(-1)?.labels ?? null);

describe('page guards', () => {
  it('F5 and Ctrl-R do not reload the page', async () => {
    await go('/solo');
    // The webview may have no reload key of its own, so also check each key reached the page cancelled.
    await page.evaluate(() => {
      const w = window as unknown as { mark: number; keys: string[] };
      w.mark = 42;
      w.keys = [];
      window.addEventListener('keydown', (e) => w.keys.push(`${e.key} ${e.defaultPrevented}`));
    });
    await page.locator('.shell__page').click({ position: { x: 300, y: 300 } });
    for (const key of ['F5', 'Control+r', 'Control+R', 'Control+Shift+R', 'r']) await page.keyboard.press(key);
    await new Promise((r) => setTimeout(r, 1000));
    const seen = await page.evaluate(() => {
      const w = window as unknown as { mark?: number; keys?: string[] };
      return { mark: w.mark, keys: w.keys };
    });
    expect(seen.mark).toBe(42);
    expect(seen.keys!.filter((k) => !k.startsWith('Control') && !k.startsWith('Shift'))).toEqual([
      'F5 true',
      'r true',
      'R true',
      'R true',
      'r false',
    ]);
  });

  it('an outside link opens through the host and the page stays', async () => {
    await go('/solo');
    await page.evaluate(() => {
      const a = document.createElement('a');
      a.href = 'https://example.test/news?x=1';
      a.textContent = 'news';
      a.id = 'outside';
      document.querySelector('.shell__screen')!.prepend(a);
    });
    await page.locator('#outside').click();
    const line = await waitFor('the browser', () => existsSync(opened) && readFileSync(opened, 'utf8').trim());
    expect(line).toBe('https://example.test/news?x=1');
    expect(page.url()).toBe('kestrel://app/solo');
  });
});

describe('closing the window', () => {
  it('asks, Escape keeps the window, and a remembered tray choice is not asked again', async () => {
    await go('/solo');
    await waitFor('the main window', windowShown);
    await closeMainWindow(display);
    const dialog = page.locator('[role=dialog]');
    await dialog.waitFor();
    expect(await dialog.locator('h2').textContent()).toContain('Stay online after closing?');
    await shoot('close-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await windowShown()).toBe(true);

    await closeMainWindow(display);
    await dialog.waitFor();
    await page.locator('[data-test=close-tray]').click();
    await waitFor('the window to hide', async () => !(await windowShown()));
    expect(launcher.running).toBe(true);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('kest.desktop')))!).closeAction).toBe('tray');

    await launcher.invoke('kest_show');
    await waitFor('the window', windowShown);
    await closeMainWindow(display);
    await waitFor('the window to hide', async () => !(await windowShown()));
    expect(await page.locator('[role=dialog]').count()).toBe(0);
    await launcher.invoke('kest_show');
    await waitFor('the window', windowShown);
    await page.evaluate(() => localStorage.removeItem('kest.desktop'));
  });

  it('quit from the dialog, not remembered, ends the launcher', async () => {
    const other = new Sandbox({ gameFiles: true });
    const second = await Launcher.start(other, display);
    try {
      const p = second.page!;
      await p.waitForSelector('.start');
      const before = (await visibleMainWindows(display)).length;
      await p.goto('kestrel://app/solo');
      await p.waitForSelector('.shell');
      await p.locator('.window-controls__btn--close').click();
      await p.locator('[role=dialog] input[type=checkbox]').uncheck();
      // The page goes away with the process, so the click is not waited on.
      await p.evaluate(() => setTimeout(() => document.querySelector<HTMLElement>('[data-test=close-quit]')!.click(), 50));
      expect(await second.waitForExit()).toEqual({ code: 0, signal: null });
      expect(before).toBeGreaterThanOrEqual(1);
    } finally {
      await second.stop();
      other.remove();
    }
  });
});

describe('tray labels', () => {
  it('read KESTREL signed out and follow the language chosen in settings', async () => {
    await go('/solo');
    await watchTray();
    await page.locator('[data-test=user-settings]').click();
    const panel = page.locator('[role=tabpanel]');
    expect(await panel.getAttribute('data-tab')).toBe('client');
    await panel.locator('button[aria-haspopup]').last().click();
    await page.locator('[role=option]', { hasText: '简体中文' }).click();
    await waitFor('Chinese labels', async () => JSON.stringify(await lastTray()).includes('退出'));
    expect(await lastTray()).toEqual({ status: 'KESTREL', open: '打开 KESTREL', search: null, quit: '退出' });
    await shoot('settings-client-zh');
    await panel.locator('button[aria-haspopup]').last().click();
    await page.locator('[role=option]', { hasText: 'English' }).click();
    await waitFor('English labels', async () => JSON.stringify(await lastTray()).includes('"Quit"'));
    expect(await lastTray()).toEqual({ status: 'KESTREL', open: 'Open KESTREL', search: null, quit: 'Quit' });
    await page.keyboard.press('Escape');
    await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  });
});

describe('settings overlay', () => {
  it('opens on the launcher tab from the user area and on advanced from the status bar', async () => {
    await go('/solo');
    await page.locator('[data-test=user-settings]').click();
    expect(await page.locator('[role=tabpanel]').getAttribute('data-tab')).toBe('client');
    await page.keyboard.press('Escape');
    await page.locator('.status-bar button').first().click();
    expect(await page.locator('[role=tabpanel]').getAttribute('data-tab')).toBe('advanced');
    await shoot('settings-advanced');
    await page.keyboard.press('Escape');
    await page.locator('[role=dialog]').waitFor({ state: 'detached' });
  });
});

describe('by keyboard alone', () => {
  it('from the sign-in screen into the frame, through its tabs, into the settings and out again', async () => {
    await go('/login');
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        // A text input shows the ring on its box.
        const ringed = el.tagName === 'INPUT' && el.closest('.input-box') ? el.closest('.input-box')! : el;
        const style = getComputedStyle(ringed);
        return {
          name: (el.getAttribute('aria-label') || el.textContent || el.id).trim(),
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
          inDialog: el.closest('[role=dialog]') !== null,
        };
      });
    // Tab until the offline way in, then take it.
    let step = 0;
    for (; step < 20; step++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      expect({ step, ...f }).toEqual({ step, ...f, ring: true });
      if (f.name.includes('Play without signing in')) break;
    }
    await shoot('keys-login');
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/solo$/);
    await page.waitForSelector('.shell');

    // Through the top bar in page order: logo, tabs, sign-in link, settings, window buttons.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const names: string[] = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      expect({ name: f.name, ring: f.ring }).toEqual({ name: f.name, ring: true });
      names.push(f.name);
      await shoot(`keys-frame-${i}`);
    }
    expect(names).toEqual(['KESTREL', 'Solo', 'Stats', 'Sign in', 'Settings', 'Minimize', 'Maximize', 'Close']);

    // Back to the settings button, open it, stay inside, leave with Escape.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    expect((await focused()).name).toBe('Settings');
    await page.keyboard.press('Enter');
    await page.locator('[role=dialog]').waitFor();
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      expect({ inDialog: f.inDialog, ring: f.ring }).toEqual({ inDialog: true, ring: true });
    }
    await shoot('keys-settings');
    await page.keyboard.press('Escape');
    await page.locator('[role=dialog]').waitFor({ state: 'detached' });
    expect((await focused()).name).toBe('Settings');
  });
});

describe('accessibility checker', () => {
  it.each(['/login', '/register', '/forgot', '/solo'])('finds nothing serious on %s', async (url) => {
    await go(url);
    expect(await seriousViolations(page)).toEqual([]);
  });

  it('finds nothing serious with the settings overlay and the close dialog open', async () => {
    await go('/solo');
    await page.locator('[data-test=user-settings]').click();
    await page.locator('[role=tabpanel]').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await page.keyboard.press('Escape');
    await page.locator('.window-controls__btn--close').click();
    await page.locator('[role=dialog]').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await page.keyboard.press('Escape');
  });
});

describe('signed in', () => {
  it('shows the node round trip, and the user area opens the game tab', async () => {
    await go('/login');
    await page.locator('button', { hasText: 'Play as guest' }).or(page.locator('.hint--guest + button')).first().click();
    await page.waitForURL(/\/lobby$/);
    await page.waitForSelector('.shell');
    const node = page.locator('[data-test=node]');
    await waitFor('a round trip', async () => /· \d+ ms$/.test(((await node.textContent()) ?? '').trim()));
    await page.locator('[data-test=user-settings]').click();
    expect(await page.locator('[role=tabpanel]').getAttribute('data-tab')).toBe('game');
    expect(await page.locator('[role=dialog] [role=tab]').allTextContents()).toEqual(['Game', 'Alerts', 'Launcher', 'Account', 'Advanced']);
    await page.keyboard.press('Escape');
    await page.locator('[role=dialog]').waitFor({ state: 'detached' });
    expect(await seriousViolations(page)).toEqual([]);
  });

  it('fits the window in both languages at both sizes', async () => {
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await resizeMainWindow(display, width, height);
      await page.waitForFunction(([w]) => window.innerWidth === w, [width]);
      for (const locale of ['zh-CN', 'en']) {
        await go('/lobby', locale);
        await page.waitForSelector('.shell');
        await shoot(`lobby-${width}x${height}-${locale}`);
        const layout = await page.evaluate(() => {
          const box = (sel: string) => document.querySelector(sel)!.getBoundingClientRect();
          return {
            wide: document.documentElement.scrollWidth > window.innerWidth,
            navOverUser: box('.shell__nav').right > box('.shell__user').left,
            barHeight: box('.shell__bar').height,
            statusInside: box('.status-bar').bottom <= window.innerHeight,
            buttons: [...document.querySelectorAll('.window-controls__btn')].map((b) => {
              const r = b.getBoundingClientRect();
              return `${r.width}x${r.height}`;
            }),
          };
        });
        expect(layout).toEqual({
          wide: false,
          navOverUser: false,
          barHeight: 46,
          statusInside: true,
          buttons: ['46x46', '46x46', '46x46'],
        });
      }
    }
  });
});
