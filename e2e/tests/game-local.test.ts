// Games that need only the launcher and the engine double: a campaign mission won (its progress
// kept across a reload), the engine's own menu, and a game whose engine is killed. The double wins
// every game it plays here. With KEST_SHOTS set, the rejoin dialog is saved in both languages.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, launcherPath, resizeMainWindow, waitFor } from '../harness/launcher';
import { withStore } from '../harness/stores';

const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let launcher: Launcher;
let page: Page;
let gameFolder: string;

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  box = new Sandbox();
  gameFolder = path.join(box.home, 'Games', "Yuri's Revenge");
  mkdirSync(gameFolder, { recursive: true });
  writeFileSync(path.join(gameFolder, 'RA2MD.MIX'), '');
  launcher = await Launcher.start(box, display, {
    env: { KESTREL_DOUBLE_EXIT_CODE: '10', KESTREL_DOUBLE_DURATION_MS: '1500' },
  });
  page = launcher.page!;
  expect(await launcher.invoke('kest_set_retail', { path: gameFolder })).toEqual({ value: true });
  await page.goto('kestrel://app/setup');
  await page.waitForSelector('[data-testid=game-files]');
});

afterAll(async () => {
  await launcher?.stop();
  box?.remove();
  await display?.stop();
});

/** The engine processes the launcher started (children named kestrel). */
function enginePids(): number[] {
  try {
    return execFileSync('pgrep', ['-P', String(launcher.child.pid), '-x', 'kestrel'], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

describe('campaign', () => {
  it("wins the first mission of the engine's list and keeps it won across a reload", async () => {
    // The list as the double's probe gives it; the launcher's own probe would obey the exit code set
    // for this file's games and fail.
    const probe = JSON.parse(
      execFileSync(path.join(path.dirname(launcherPath), 'kestrel'), ['--probe', '--ra2-dir', gameFolder], {
        encoding: 'utf8',
      }),
    );
    const listed = probe.campaigns.find((c: { debug_only: boolean }) => !c.debug_only);
    const result = await withStore(page, 'game', async (game, campaign: any) => {
      await game.launchCampaign({ campaign, mission: 0, difficulty: 1, speed: 4 });
      return {
        id: campaign.id,
        scenario: campaign.missions[0].scenario,
        phase: game.phase,
        status: game.status,
        report: game.campaignReport,
      };
    }, listed);
    expect(result).toMatchObject({
      phase: 'finished',
      status: 'exit 10',
      report: { result: 'won', exit_code: 10 },
    });
    const expected = { [result.id]: [result.scenario] };
    await page.reload();
    await page.waitForSelector('[data-testid=game-files]');
    const kept = await page.evaluate(() => localStorage.getItem('kest.campaign.progress'));
    expect(JSON.parse(kept!)).toEqual(expected);
    // The engine received the mission's own spawn file.
    const log = readFileSync(path.join(box.data, 'com.kestrel.launcher', 'logs', 'engine.log'), 'utf8');
    expect(log).toContain(`Loading scenario ${result.scenario}`);
  });
});

describe('the engine menu and a killed game', () => {
  it('runs the engine menu until it is stopped, which ends it as finished', async () => {
    await withStore(page, 'game', (game) => void game.launchMenu());
    await waitFor('the menu', () =>
      withStore(page, 'game', (game) => game.phase === 'running' && game.menu && game.status === 'Main menu'),
    );
    await withStore(page, 'game', (game) => game.stop());
    await waitFor('the menu to end', () => withStore(page, 'game', (game) => game.phase === 'finished'));
    expect(await withStore(page, 'game', (game) => game.error)).toBe('');
    expect(enginePids()).toEqual([]);
  });

  it('a game whose engine is killed from outside ends in error engine_failed', async () => {
    await withStore(page, 'game', (game) => {
      game.reset();
      void game.launchCampaign({
        campaign: { id: 'x', name: 'x', description: '', debug_only: false, missions: [{ scenario: 'sov01umd.map', name: 'x' }] },
        mission: 0,
        difficulty: 0,
        speed: 6,
      });
    });
    const [pid] = await waitFor('the engine', () => {
      const pids = enginePids();
      return pids.length ? pids : undefined;
    });
    process.kill(pid!, 'SIGKILL');
    await waitFor('the game to end', () => withStore(page, 'game', (game) => game.phase === 'error'));
    expect(await withStore(page, 'game', (game) => game.error)).toBe('engine_failed');
  });
});

describe('the rejoin dialog', () => {
  it('shows the held game with its minutes left, starting on "Back to game", keyboard reachable, in both languages', async () => {
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await resizeMainWindow(display, width, height);
      for (const locale of ['zh-CN', 'en']) {
        await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
        await page.goto('kestrel://app/setup');
        await page.waitForSelector('[data-testid=game-files]');
        // No service here: the store is given the game the service would report.
        await waitFor('the rejoin store', () => withStore(page, 'rejoin', () => true).catch(() => false));
        await withStore(page, 'rejoin', (rejoin) =>
          rejoin.$patch({
            active: { game_id: '0a1b', map_name: 'Two Rivers', left_seconds: 150 },
            prompting: true,
            error: '',
          }),
        );
        await page.waitForSelector('[role=dialog]');
        const text = await page.textContent('[role=dialog]');
        expect(text).toContain('Two Rivers');
        expect(text).toContain(locale === 'en' ? '3 min' : '3 分钟');
        // The safe answer has the focus, so a stray Enter goes back to the game and never gives it up.
        await waitFor('the focus in the dialog', () =>
          page.evaluate(() => !!document.activeElement?.closest('[role=dialog]')),
        );
        const first = await page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          return { text: el.textContent?.trim(), ring: getComputedStyle(el).outlineStyle };
        });
        expect(first).toEqual({ text: locale === 'en' ? 'Back to game' : '回到对局', ring: 'solid' });
        if (shots) await page.screenshot({ path: path.join(shots, `rejoin-focus-${locale}-${width}x${height}.png`) });
        await page.keyboard.press('Tab');
        const focused = await page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          return { inDialog: !!el.closest('[role=dialog]'), ring: getComputedStyle(el).outlineStyle };
        });
        expect(focused).toEqual({ inDialog: true, ring: 'solid' });
        if (shots) await page.screenshot({ path: path.join(shots, `rejoin-${locale}-${width}x${height}.png`) });
        await page.keyboard.press('Escape');
        await page.waitForSelector('[role=dialog]', { state: 'detached' });
      }
    }
  });
});
