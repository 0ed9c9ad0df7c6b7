// The match-found dialog in the real launcher: a found match brings a window hidden in the tray
// back, and the dialog fits in both languages. The service has no matchmaker yet, so the found
// match is put into the page's matchmaking store directly. With KEST_SHOTS set to a folder, the
// dialog is saved there as PNGs.
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, resizeMainWindow, visibleMainWindows, waitFor } from '../harness/launcher';
import { LocalService } from '../harness/service';

const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let service: LocalService;
let launcher: Launcher;
let page: Page;

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  box = new Sandbox({ gameFiles: true });
  service = new LocalService({ db: path.join(box.root, 'service.sqlite') });
  await service.start();
  launcher = await Launcher.start(box, display);
  page = launcher.page!;
  await page.waitForSelector('.app-main');
});

afterAll(async () => {
  await launcher?.stop();
  await service?.stop();
  box?.remove();
  await display?.stop();
});

/** Hands the page's matchmaking store a found match, as the matchmaker's message would. */
function foundMatch(queue: string): Promise<void> {
  return page.evaluate((q) => {
    type Store = { queue: string; matched: unknown };
    const app = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, Store> } } } } }).__vue_app__;
    const store = app.config.globalProperties.$pinia._s.get('matchmaking')!;
    store.queue = q;
    store.matched = { ticket: 't', match_id: 'm1.local', token: '', users: [], self: {} };
  }, queue);
}

describe('match found', () => {
  it('raises the hidden window and counts down from 15', async () => {
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    expect(await launcher.invoke('kest_hide')).toEqual({ value: null });
    await waitFor('the window to hide', async () => (await visibleMainWindows(display)).length === 0);
    await foundMatch('1v1');
    await waitFor('the window to come back', async () => (await visibleMainWindows(display)).length === 1);
    const dialog = page.locator('[role=dialog]');
    await dialog.waitFor();
    expect(await dialog.locator('[role=progressbar]').getAttribute('aria-valuemax')).toBe('15');
    await page.waitForFunction(
      () => Number(document.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')) < 15,
      undefined,
      { polling: 100 },
    );
    await dialog.locator('.modal__actions .btn--ghost').click();
    await dialog.waitFor({ state: 'detached' });
  });

  for (const [width, height] of [
    [1280, 800],
    [1120, 700],
  ] as const) {
    for (const locale of ['zh-CN', 'en']) {
      it(`fits at ${width}×${height} in ${locale}`, async () => {
        await resizeMainWindow(display, width, height);
        await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
        await page.goto('kestrel://app/login');
        await page.waitForSelector('.app-main');
        await page.waitForFunction(() => document.fonts.status === 'loaded');
        await foundMatch('2v2');
        const dialog = page.locator('[role=dialog]');
        await dialog.waitFor();
        const box = (await dialog.boundingBox())!;
        expect(box.y + box.height).toBeLessThanOrEqual(height);
        expect(await dialog.textContent()).toContain('2v2');
        if (shots) await page.screenshot({ path: path.join(shots, `match-found-${width}x${height}-${locale}.png`) });
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      });
    }
  }
});
