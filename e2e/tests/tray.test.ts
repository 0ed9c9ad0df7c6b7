// The real tray icon and its menu under trayer, used through the X server as a person would: a
// primary click brings a hidden window back, a secondary click opens the menu, whose entries follow
// the page's language and the user's state; the search item starts a search on the play screen and
// the quit item ends the launcher, asking first while a game runs. Items are chosen with the arrow
// keys, as clicking by position would depend on the font: Qt's menu skips the status caption and
// the separators, so a first Down lands on the top enabled item (search, else open) and a first Up
// on the bottom one (quit). With KEST_SHOTS set to a folder, the open menus are saved there.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, visibleMainWindows, waitFor } from '../harness/launcher';
import { LocalService } from '../harness/service';
import { withStore, xdotool } from '../harness/stores';
import { around, clickTrayIcon, grab, menuKeys, openMenu, showTrayMenu, trayIcon } from '../harness/tray';

const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let service: LocalService;
let launcher: Launcher | undefined;
let page: Page;

beforeAll(async () => {
  display = await startDisplay({ wm: true, tray: true });
  box = new Sandbox({ gameFiles: true });
  service = new LocalService({ db: path.join(box.root, 'service.sqlite') });
  await service.start();
  await start();
});

afterAll(async () => {
  await launcher?.stop();
  await service?.stop();
  box?.remove();
  await display?.stop();
});

async function start(): Promise<void> {
  launcher = await Launcher.start(box, display);
  page = launcher.page!;
  await go('/login', 'en');
  await waitFor('the main window', windowShown);
}

async function go(url: string, locale: string): Promise<void> {
  await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await page.goto(`kestrel://app${url}`);
  await page.waitForSelector('.app-main');
}

const windowShown = async () => (await visibleMainWindows(display)).length === 1;
const windowHidden = async () => (await visibleMainWindows(display)).length === 0;

async function hide(): Promise<void> {
  expect(await launcher!.invoke('kest_hide')).toEqual({ value: null });
  await waitFor('the window to hide', windowHidden);
}

async function closeMenu(): Promise<void> {
  await menuKeys(display, 'Escape');
  await waitFor('the menu to close', async () => !(await openMenu(display)));
}

async function signIn(): Promise<void> {
  await withStore(page, 'session', (s) => s.guest());
  await online();
}

/** Signed in, connected, and the game files looked at: what the search item needs. */
async function online(): Promise<void> {
  await waitFor('the connection', () => withStore(page, 'session', (s) => s.status === 'online'), 30_000);
  await waitFor('the game files', () => withStore(page, 'game', (g) => g.initialized === true), 10_000);
}

const route = () => page.evaluate(() => location.pathname);

describe('the tray icon', () => {
  it('is embedded in trayer, and a primary click brings the hidden window back', async () => {
    const icon = await trayIcon(display);
    expect(icon.width).toBeGreaterThan(0);
    expect(icon.width).toBeLessThan(64);
    await hide();
    await clickTrayIcon(display, 1);
    await waitFor('the window to come back', windowShown);
  });

  it('a secondary click opens the menu and leaves a hidden window hidden', async () => {
    await hide();
    const menu = await showTrayMenu(display);
    // The menu pops up next to the icon at the top right, not somewhere of its own.
    const icon = await trayIcon(display);
    expect(Math.abs(menu.x + menu.width - (icon.x + icon.width))).toBeLessThan(200);
    await new Promise((r) => setTimeout(r, 500));
    expect(await windowHidden()).toBe(true);
    await closeMenu();
    expect(await windowHidden()).toBe(true);
    await clickTrayIcon(display, 1);
    await waitFor('the window to come back', windowShown);
  });

  it('clicking the greyed status caption does nothing', async () => {
    await hide();
    const menu = await showTrayMenu(display);
    // The caption is the top row of the menu.
    await xdotool(display, 'mousemove', String(menu.x + Math.floor(menu.width / 2)), String(menu.y + 10), 'click', '1');
    await new Promise((r) => setTimeout(r, 500));
    expect(await openMenu(display)).toBeDefined();
    expect(await windowHidden()).toBe(true);
    expect(launcher!.running).toBe(true);
    await closeMenu();
    await clickTrayIcon(display, 1);
    await waitFor('the window to come back', windowShown);
  });
});

describe('the tray menu', () => {
  const seen: Record<string, { pixels: Buffer; height: number }> = {};

  for (const locale of ['zh-CN', 'en']) {
    it(`signed out, in ${locale}: status, open and quit, and "open" shows the window`, async () => {
      await go('/login', locale);
      // The page sends its labels as soon as its language is set.
      await page.waitForFunction((l) => document.documentElement.lang === l, locale);
      await new Promise((r) => setTimeout(r, 500));
      await hide();
      const menu = await showTrayMenu(display);
      const png = shots ? path.join(shots, `tray-menu-${locale}.png`) : undefined;
      seen[locale] = { pixels: await grab(display, around(menu), png), height: menu.height };
      // First enabled entry without a search item is "open".
      await menuKeys(display, 'Down', 'Return');
      await waitFor('the window to come back', windowShown);
      expect(await openMenu(display)).toBeUndefined();
      expect(await route()).toBe('/login');
      expect(launcher!.running).toBe(true);
    });
  }

  it('draws different menus for the two languages', () => {
    expect(seen['en'] && seen['zh-CN']).toBeTruthy();
    expect(seen['en']!.pixels.equals(seen['zh-CN']!.pixels)).toBe(false);
  });

  it('signed in with game files, "search" shows the window, opens the play screen and starts the search', async () => {
    await go('/login', 'en');
    await signIn();
    // The same six entries in Chinese.
    await go('/solo', 'zh-CN');
    await page.waitForSelector('.shell');
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    await online();
    await new Promise((r) => setTimeout(r, 500));
    const zh = await showTrayMenu(display);
    if (shots) await grab(display, around(zh), path.join(shots, 'tray-menu-zh-CN-search.png'));
    await closeMenu();
    await go('/solo', 'en');
    await page.waitForSelector('.shell');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await online();
    await new Promise((r) => setTimeout(r, 500));
    // Keep an eye on `pendingSearch`: the play screen takes it at once.
    await page.evaluate(() => {
      const w = window as unknown as { asked: string[] };
      w.asked = [];
    });
    await withStore(page, 'desktop', (d) => {
      const w = window as unknown as { asked: string[] };
      d.$subscribe(() => {
        if (d.pendingSearch) w.asked.push(d.pendingSearch);
      }, { flush: 'sync' });
    });
    await hide();
    const menu = await showTrayMenu(display);
    expect(menu.height).toBeGreaterThan(seen['en']!.height);
    expect(zh.height).toBe(menu.height);
    if (shots) await grab(display, around(menu), path.join(shots, 'tray-menu-en-search.png'));
    await menuKeys(display, 'Down', 'Return');
    await waitFor('the window to come back', windowShown);
    await waitFor('the play screen', async () => (await route()) === '/lobby');
    const queue = await withStore(page, 'matchmaking', (m) => m.queue as string);
    await waitFor('the ticket', () => withStore(page, 'matchmaking', (m) => m.ticket !== ''), 15_000);
    expect(await page.evaluate(() => (window as unknown as { asked: string[] }).asked)).toEqual([queue]);
    expect(await withStore(page, 'desktop', (d) => d.pendingSearch)).toBe('');

    // While searching, the menu loses its search entry.
    await waitFor('the search item to go', async () => {
      const m = await showTrayMenu(display);
      await closeMenu();
      return m.height < menu.height;
    }, 10_000, 300);
    await withStore(page, 'matchmaking', (m) => m.cancel());
  });
});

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
const alive = (pid: number) =>
  existsSync(`/proc/${pid}/stat`) && !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));

describe('quit from the tray', () => {
  it('while a game runs asks first, keeps both on "no", and ends both on "yes"', async () => {
    await go('/solo', 'en');
    await page.waitForSelector('.shell');
    await withStore(page, 'game', (g) => {
      void g.launchMenu();
    });
    await waitFor('the game to run', () => withStore(page, 'game', (g) => g.phase === 'running'));
    const engines = enginePids();
    expect(engines).toHaveLength(1);
    // Playing hides the window; the quit question brings it back.
    await waitFor('the window to hide', windowHidden, 5000);

    await showTrayMenu(display);
    await menuKeys(display, 'Up', 'Return');
    const confirm = page.locator('[role=dialog]', { hasText: 'End game and quit' });
    await confirm.waitFor();
    await waitFor('the window to come back', windowShown);
    await confirm.locator('.btn--ghost').click();
    await confirm.waitFor({ state: 'detached' });
    expect(launcher!.running).toBe(true);
    expect(alive(engines[0]!)).toBe(true);

    await showTrayMenu(display);
    await menuKeys(display, 'Up', 'Return');
    await confirm.waitFor();
    // The page goes away with the process, so the click is not waited on.
    await page.evaluate(() =>
      setTimeout(() => document.querySelector<HTMLElement>('[role=dialog] .btn--danger')!.click(), 50),
    );
    expect(await launcher!.waitForExit()).toEqual({ code: 0, signal: null });
    await waitFor('the engine to end', () => !alive(engines[0]!), 10_000);
  });

  it('without a game ends the launcher at once, with no question', async () => {
    await start();
    await showTrayMenu(display);
    await menuKeys(display, 'Up', 'Return');
    expect(await launcher!.waitForExit()).toEqual({ code: 0, signal: null });
  });
});
