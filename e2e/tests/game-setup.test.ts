// The game files setup in the real launcher: the search finds the folder, the picker refuses one
// without ra2md.mix and accepts a valid one; then a replay played from bytes. With KEST_SHOTS set
// to a folder, each step is saved there in both languages at both window sizes.
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, resizeMainWindow } from '../harness/launcher';
import { pickFolder, withStore } from '../harness/stores';

const SIZES = [
  [1280, 800],
  [1120, 700],
] as const;
const LOCALES = ['zh-CN', 'en'] as const;
const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let launcher: Launcher;
let page: Page;
let found: string;
let wrong: string;

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  box = new Sandbox();
  // Where a user keeps the game, and a folder that is not one.
  found = path.join(box.home, 'Games', 'Red Alert 2');
  mkdirSync(found, { recursive: true });
  writeFileSync(path.join(found, 'ra2md.mix'), '');
  wrong = path.join(box.home, 'Music');
  mkdirSync(wrong);
  launcher = await Launcher.start(box, display, { env: { KESTREL_DOUBLE_DURATION_MS: '1500' } });
  page = launcher.page!;
  await page.waitForSelector('.app-main');
});

afterAll(async () => {
  await launcher?.stop();
  box?.remove();
  await display?.stop();
});

async function openSetup(locale: string): Promise<void> {
  await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await page.goto('kestrel://app/setup');
  await page.waitForSelector('.setup__card, .setup-view__card');
  await page.waitForFunction(() => document.fonts.status === 'loaded');
}

async function shoot(name: string): Promise<void> {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

/** Whether the card fits the window and the focus ring shows on the focused control. */
function fits() {
  return page.evaluate(() => {
    const card = document.querySelector('.setup__card, .setup-view__card')!.getBoundingClientRect();
    return card.bottom <= window.innerHeight && card.right <= window.innerWidth && card.top >= 0;
  });
}

async function focusRing(): Promise<string> {
  await page.keyboard.press('Tab');
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement;
    return `${el.tagName} ${getComputedStyle(el).outlineStyle}`;
  });
}

describe('first run', () => {
  it('finds the folder by search, in both languages at both sizes', async () => {
    for (const [width, height] of SIZES) {
      await resizeMainWindow(display, width, height);
      await page.waitForFunction(([w, h]) => window.innerWidth === w && window.innerHeight <= h, [width, height]);
      for (const locale of LOCALES) {
        await openSetup(locale);
        await page.waitForSelector('[data-testid=setup-found]');
        expect(await page.textContent('[data-testid=setup-found]')).toContain(found);
        expect(await fits()).toBe(true);
        expect(await focusRing()).toBe('BUTTON solid');
        await shoot(`setup-found-${locale}-${width}x${height}`);
      }
    }
  });

  it('refuses a picked folder without ra2md.mix and stays', async () => {
    await openSetup('en');
    await page.click('text=Choose another folder');
    await page.waitForSelector('[data-testid=setup-drop]');
    await shoot('setup-missing-en');
    await page.click('text=Choose folder');
    await pickFolder(display, wrong);
    await page.waitForSelector('[role=alert]');
    expect(await page.textContent('[role=alert]')).toContain('No ra2md.mix');
    expect(await launcher.invoke('kest_status')).toMatchObject({ value: { retail: false, detail: wrong } });
    await shoot('setup-wrong-en');
    await openSetup('zh-CN');
    await page.click('text=选择其他目录');
    await page.click('text=选择目录');
    await pickFolder(display, wrong);
    await page.waitForSelector('[role=alert]');
    await shoot('setup-wrong-zh-CN');
  });

  it('accepts a valid picked folder, and the panel shows the files ready', async () => {
    await openSetup('en');
    await page.click('text=Choose another folder');
    await page.click('text=Choose folder');
    await pickFolder(display, found);
    await page.waitForSelector('[data-testid=game-files]');
    expect(await page.textContent('[data-testid=game-files]')).toMatch(/Game files.*Game build · d0ub1e5eed00/s);
    expect(await launcher.invoke('kest_status')).toMatchObject({ value: { retail: true, detail: found } });
    await shoot('setup-ready-en');
    await openSetup('zh-CN');
    await page.waitForSelector('[data-testid=game-files]');
    await shoot('setup-ready-zh-CN');
  });

  it('accepts the folder the search found', async () => {
    await launcher.invoke('kest_set_retail', { path: wrong });
    // A folder without the game is not stored; start again from a broken stored one.
    writeFileSync(path.join(box.config, 'com.kestrel.launcher', 'launcher.json'), JSON.stringify({ retail: wrong }));
    await openSetup('en');
    await page.waitForSelector('[data-testid=setup-found]');
    await page.click('text=Use this folder');
    await page.waitForSelector('[data-testid=game-files]');
    expect(await launcher.invoke('kest_status')).toMatchObject({ value: { retail: true, detail: found } });
  });
});

describe('the engine step', () => {
  it('asks for the engine when the host reports none, in both languages', async () => {
    for (const locale of LOCALES) {
      await openSetup(locale);
      await page.waitForSelector('[data-testid=game-files]');
      // The bundled double is always there; the store is told otherwise.
      await withStore(page, 'game', (game) => game.$patch({ resources: { ready: false, reason: 'no_executable' } }));
      await page.waitForSelector('.setup__card');
      expect(await page.textContent('.setup__title')).toContain(locale === 'en' ? 'The game engine is missing' : '找不到游戏引擎');
      expect(await fits()).toBe(true);
      expect(await focusRing()).toBe('BUTTON solid');
      await shoot(`setup-engine-${locale}`);
      await withStore(page, 'game', (game) => game.refreshResources());
      await page.waitForSelector('[data-testid=game-files]');
    }
  });
});

describe('replays', () => {
  it('plays a replay from downloaded bytes once its map is installed', async () => {
    const map = Buffer.from('[Basic]\nName=Two Rivers\n[Map]\nSize=0,0,50,50\n[Waypoints]\n0=1\n1=2\n');
    const sha = createHash('sha256').update(map).digest('hex');
    expect(await launcher.invoke('kest_install_map', { sha256: sha, bytes: [...map] })).toEqual({ value: null });
    const replay = gzipSync(Buffer.from(JSON.stringify({ scenario: 'tworivers.map', frames: [] })), { level: 9 });
    const lines = await withStore(
      page,
      'game',
      async (game, a: { sha: string; bytes: number[] }) => {
        const seen: string[] = [];
        const done = game.launchReplay(a.sha, new Uint8Array(a.bytes));
        const watch = setInterval(() => seen.push(`${game.phase}|${game.replay}|${game.status}`), 20);
        await done;
        clearInterval(watch);
        return { seen, phase: game.phase, error: game.error, status: game.status };
      },
      { sha, bytes: [...replay] },
    );
    expect(lines).toMatchObject({ phase: 'finished', error: '', status: 'spawn:finished' });
    expect(lines.seen).toContain('running|true|Playing replay of tworivers.map');
  });
});
