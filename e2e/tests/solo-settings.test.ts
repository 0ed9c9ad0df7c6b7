// The solo screen and the settings overlay in the real launcher with the engine double: a campaign
// mission won from the screen opens the next, the engine's own menu starts, the engine's settings
// file edited from the game tab keeps the lines the editor does not know, the language switch
// turns every visible text at once, and the keyboard reaches it all. With KEST_SHOTS set to a
// folder, the solo screen and every settings tab are saved in both languages at both sizes.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, resizeMainWindow, waitFor } from '../harness/launcher';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';
import { seriousViolations } from '../harness/axe';

const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let service: LocalService;
let launcher: Launcher;
let page: Page;
let record: string;
let settingsFile: string;

// CRLF lines, a comment, a key the editor does not know, odd spacing and a duplicate key.
const SETTINGS_TEXT = [
  '; KESTREL engine settings',
  '[KEST]',
  'Zoom = 2',
  'SecretLevel=  42  ; keep me',
  '',
  '[Audio]',
  'SoundVolume=0.700000',
  'soundvolume=0.2',
  '',
].join('\r\n');

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  box = new Sandbox({ gameFiles: true });
  record = path.join(box.root, 'engine-runs.jsonl');
  const folder = path.join(box.home, 'Library', 'Application Support', 'KESTREL');
  mkdirSync(folder, { recursive: true });
  settingsFile = path.join(folder, 'KEST.INI');
  writeFileSync(settingsFile, SETTINGS_TEXT, 'latin1');
  service = new LocalService();
  await service.start();
  // Games and the menu end on their own; the spawn file tells the double how a mission ends.
  launcher = await Launcher.start(box, display, {
    env: { KESTREL_DOUBLE_DURATION_MS: '1500', KESTREL_DOUBLE_RECORD: record },
  });
  page = launcher.page!;
  await page.waitForSelector('.start');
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
  if (shots) await page.screenshot({ path: path.join(shots, `solo-settings-${name}.png`) });
}

/** What the double was started with, one entry per run. */
function engineRuns(): { args: string[] }[] {
  try {
    return readFileSync(record, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

const spawnRuns = () => engineRuns().filter((r) => r.args.includes('-SPAWN'));

/**
 * Makes the next missions end in a win: the page's spawn text reaches the host through
 * JSON.stringify (the bridge object itself is frozen), so the double's own section is added there.
 */
async function missionsWin(): Promise<void> {
  await page.evaluate(() => {
    const stringify = JSON.stringify;
    JSON.stringify = function (value: unknown, ...rest: unknown[]) {
      if (value && typeof value === 'object' && 'spawnIni' in value) {
        const v = value as { spawnIni: string };
        value = { ...v, spawnIni: `${v.spawnIni}\n[EngineDouble]\nExitCode=10\n` };
      }
      return (stringify as (...a: unknown[]) => string)(value, ...rest);
    } as typeof JSON.stringify;
  });
}

const missionStates = () =>
  page.locator('[data-campaign=allied] [data-mission]').evaluateAll((buttons) =>
    buttons.map((b) => `${b.className.includes('--done') ? 'done' : b.className.includes('--next') ? 'next' : 'open'}${(b as HTMLButtonElement).disabled ? ' disabled' : ''}`),
  );

describe('solo screen', () => {
  it('a mission started and won from the screen unlocks the next', async () => {
    await go('/solo');
    const main = page.locator('[data-campaign=allied] [data-test=campaign-main]');
    await main.waitFor();
    expect(await page.locator('[data-campaign]').evaluateAll((c) => c.map((e) => e.getAttribute('data-campaign')))).toEqual([
      'allied',
      'soviet',
    ]);
    expect(await main.textContent()).toContain('Start campaign');
    // Each card is titled by the campaign's name, its description beneath.
    const card = page.locator('[data-campaign=allied]');
    expect((await card.getByRole('heading').textContent())?.trim()).toBe('Allied Campaign');
    expect(await card.getByText('Hold the line against the psychic dominator.').count()).toBe(1);
    expect(await missionStates()).toEqual(['next', 'open disabled', 'open disabled']);
    await shoot('solo-before');

    await missionsWin();
    const before = spawnRuns().length;
    await main.click();
    await waitFor('the mission to be won', async () => (await missionStates())[0] === 'done');
    expect(await missionStates()).toEqual(['done', 'next', 'open disabled']);
    expect((await main.textContent())?.trim()).toBe('Continue · Mission 2');
    expect(await page.locator('[data-test=result]').textContent()).toContain('Last mission: victory');
    expect(spawnRuns().length).toBe(before + 1);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('kest.campaign.progress')))!)).toEqual({
      allied: ['all01umd.map'],
    });

    // The progress outlives a reload of the page.
    await go('/solo');
    await main.waitFor();
    expect(await missionStates()).toEqual(['done', 'next', 'open disabled']);
  });

  it("opens the engine's own menu and is ready again when it ends", async () => {
    await go('/solo');
    const lan = page.locator('[data-test=lan]');
    await lan.waitFor();
    const before = engineRuns().length;
    await lan.click();
    await waitFor('the menu to run', async () => (await lan.getAttribute('aria-busy')) === 'true');
    expect(await withStore(page, 'game', (game) => ({ menu: game.menu, phase: game.phase }))).toEqual({
      menu: true,
      phase: 'running',
    });
    await waitFor('the menu to end', async () => (await lan.getAttribute('aria-busy')) === null && !(await lan.isDisabled()));
    const runs = engineRuns().slice(before);
    expect(runs.map((r) => r.args)).toEqual([[]]);
  });
});

async function openSettings(tab: string): Promise<void> {
  if ((await page.locator('[role=dialog] [role=tablist]').count()) === 0) await page.locator('[data-test=user-settings]').click();
  await page.locator(`#settings-tab-${tab}`).click();
  await page.locator(`[role=tabpanel][data-tab=${tab}]`).waitFor();
}

async function closeSettings(): Promise<void> {
  await page.keyboard.press('Escape');
  await page.locator('[role=dialog]').waitFor({ state: 'detached' });
}

describe('game settings tab', () => {
  it("edits the engine's settings file and keeps every line it does not know", async () => {
    await go('/solo');
    await openSettings('game');
    const panel = page.locator('[data-testid=game-settings]');
    await panel.locator('fieldset').first().waitFor();
    expect(await panel.locator('[data-setting=zoom] button').textContent()).toContain('200%');
    expect(await panel.locator('#gs-soundVolume').inputValue()).toBe('20');

    await panel.locator('[data-setting=fullScreen] input').check();
    await panel.locator('#gs-soundVolume').fill('50');
    await panel.locator('[data-test=save]').click();
    await page.locator('.toast', { hasText: 'Saved' }).waitFor();
    expect(readFileSync(settingsFile, 'latin1')).toBe(
      [
        '; KESTREL engine settings',
        '[KEST]',
        'Zoom = 2',
        'SecretLevel=  42  ; keep me',
        'FullScreen=yes',
        '',
        '[Audio]',
        'SoundVolume=0.500000',
        '',
      ].join('\r\n'),
    );
    expect(await panel.locator('[data-test=save]').isDisabled()).toBe(true);
    await closeSettings();
  });
});

/**
 * Every visible text of the page, one entry per text node, leaving out what the launcher does not
 * write: the node's name from the nodes document and the engine's campaign titles and descriptions.
 */
const visibleTexts = () =>
  page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent?.trim() ?? '';
      const el = n.parentElement;
      if (!text || !el || el.closest('[aria-hidden=true], script, style, [data-test=node], .solo__cardTitle, .solo__about')) continue;
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden') out.push(text);
    }
    return out;
  });

describe('language', () => {
  it('switching it turns every visible text at once', async () => {
    await go('/solo');
    await page.locator('[data-campaign=allied]').waitFor();
    await openSettings('client');
    const before = await visibleTexts();
    // The product name, the language's own name and numbers stay as they are.
    const own = (text: string) => /[a-z]{3}/i.test(text) && !/KESTREL|English/.test(text);
    expect(before.filter(own).length).toBeGreaterThan(20);

    await page.locator('[role=tabpanel] button[aria-haspopup]').last().click();
    await page.locator('[role=option]', { hasText: '简体中文' }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'zh-CN');
    const after = await visibleTexts();
    expect(after.filter((t) => before.includes(t) && own(t))).toEqual([]);
    expect(after).toContain('战役');

    await page.locator('[role=tabpanel] button[aria-haspopup]').last().click();
    await page.locator('[role=option]', { hasText: 'English' }).click();
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    await closeSettings();
  });
});

describe('by keyboard alone', () => {
  it('reaches the campaign and menu buttons of the solo screen and every settings tab', async () => {
    await go('/solo');
    await page.locator('[data-campaign=allied]').waitFor();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const style = getComputedStyle(el);
        return {
          test: el.getAttribute('data-test') ?? el.getAttribute('data-mission') ?? el.id,
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
        };
      });
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const seen: string[] = [];
    for (let i = 0; i < 40 && !seen.includes('lan'); i++) {
      await page.keyboard.press('Tab');
      const f = await focused();
      expect({ at: f.test, ring: f.ring }).toEqual({ at: f.test, ring: true });
      seen.push(f.test);
    }
    expect(seen).toEqual(expect.arrayContaining(['0', 'campaign-main', 'lan']));
    await shoot('solo-keys');

    await page.locator('[data-test=user-settings]').focus();
    await page.keyboard.press('Enter');
    await page.locator('[role=tablist]').waitFor();
    const tabs: string[] = [];
    await page.locator('[role=tab][aria-selected=true]').focus();
    for (let i = 0; i < 5; i++) {
      tabs.push((await page.locator('[role=tabpanel]').getAttribute('data-tab'))!);
      await page.keyboard.press('ArrowDown');
    }
    expect(new Set(tabs)).toEqual(new Set(['game', 'alerts', 'client', 'advanced']));
    await closeSettings();
  });
});

describe('screenshots', () => {
  it('the solo screen, its room dialog and every settings tab, signed in, both languages, both sizes', async () => {
    await go('/login');
    await page.locator('button', { hasText: 'Play as guest' }).first().click();
    await page.waitForURL(/\/lobby$/);
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await resizeMainWindow(display, width, height);
      await page.waitForFunction(([w]) => window.innerWidth === w, [width]);
      for (const locale of ['zh-CN', 'en']) {
        await go('/solo', locale);
        await page.locator('[data-campaign=allied]').waitFor();
        await page.locator('[data-test=ai]').waitFor();
        expect(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth)).toBe(false);
        await shoot(`solo-${width}x${height}-${locale}`);
        // The room against computer players opens the create-room dialog, and Escape closes it.
        await page.locator('[data-test=ai]').click();
        await page.locator('[role=dialog]').waitFor();
        await shoot(`solo-ai-${width}x${height}-${locale}`);
        await closeSettings();
        for (const tab of ['game', 'alerts', 'client', 'account', 'advanced']) {
          await openSettings(tab);
          if (tab === 'game') await page.locator('[data-testid=game-settings] fieldset').first().waitFor();
          if (tab === 'account') await page.locator('[data-testid=account-settings]').waitFor();
          await shoot(`settings-${tab}-${width}x${height}-${locale}`);
        }
        await closeSettings();
      }
    }
  });
});

describe('accessibility checker', () => {
  it('finds nothing serious on the solo screen with its campaigns, nor on the game and account tabs', async () => {
    await go('/solo');
    await page.locator('[data-campaign=allied]').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await openSettings('game');
    await page.locator('[data-testid=game-settings] fieldset').first().waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await openSettings('account');
    await page.locator('[data-testid=account-settings]').waitFor();
    expect(await seriousViolations(page)).toEqual([]);
    await closeSettings();
  });
});

describe('account tab', () => {
  it('renames the guest on the service and refuses a bad e-mail link with its message', async () => {
    await go('/solo');
    await openSettings('account');
    const panel = page.locator('[data-testid=account-settings]');
    await panel.locator('#acct-username').fill('solo_tester');
    await panel.locator('[data-test=rename]').click();
    await page.locator('.toast', { hasText: 'Saved' }).waitFor();
    await waitFor('the new name in the top bar', async () =>
      ((await page.locator('[data-test=user-settings]').textContent()) ?? '').includes('solo_tester'),
    );
    expect(await panel.locator('[data-test=rename]').isDisabled()).toBe(true);

    await panel.locator('#acct-email').fill('not-an-address');
    await panel.locator('#acct-link-password').fill('longenough1');
    await panel.locator('[data-test=bind-email] button[type=submit]').click();
    await page.locator('.toast--error').waitFor();
    expect(await panel.locator('#acct-email').inputValue()).toBe('not-an-address');
    await closeSettings();
  });
});
