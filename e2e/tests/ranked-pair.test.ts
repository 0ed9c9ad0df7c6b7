// Two launchers, each with its own HOME, on one game service (the Node service, or a Nakama stack
// with KEST_E2E_TARGET=nakama): both search the "1v1" queue; the found match raises the second
// player's window from the tray, and accepting in both dialogs lands both in the same ranked room,
// on a map of the starter pool that a fresh service holds.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, visibleMainWindows, waitFor } from '../harness/launcher';
import { gameService, type GameService } from '../harness/service';
import { withStore } from '../harness/stores';

let display: Display;
let service: GameService;
const boxes: Sandbox[] = [];
const launchers: Launcher[] = [];

async function player(): Promise<Page> {
  const box = new Sandbox({ gameFiles: true });
  boxes.push(box);
  const launcher = await Launcher.start(box, display);
  launchers.push(launcher);
  const page = launcher.page!;
  await page.evaluate(() => localStorage.setItem('kest.locale', 'en'));
  await page.waitForSelector('.app-main');
  await waitFor('the stores', () => withStore(page, 'session', () => true).catch(() => false));
  await withStore(page, 'session', (s) => s.guest());
  await waitFor('the connection', () => withStore(page, 'session', (s) => s.status === 'online'), 30_000);
  return page;
}

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  service = gameService();
  await service.start();
}, 240_000);

afterAll(async () => {
  for (const l of launchers) await l.stop();
  await service?.stop();
  for (const b of boxes) b.remove();
  await display?.stop();
});

describe('a ranked match between two launchers', () => {
  it('raises the hidden second window and lands both players in one ranked room', async () => {
    const [ann, bob] = await Promise.all([player(), player()]);
    await waitFor('both windows', async () => (await visibleMainWindows(display)).length === 2);
    expect(await launchers[1]!.invoke('kest_hide')).toEqual({ value: null });
    await waitFor('the second window to hide', async () => (await visibleMainWindows(display)).length === 1);

    for (const page of [ann, bob]) await withStore(page, 'matchmaking', (m) => m.search('1v1', 1500));
    await waitFor('the second window to come back', async () => (await visibleMainWindows(display)).length === 2, 20_000);

    const ids: string[] = [];
    for (const page of [ann, bob]) {
      const dialog = page.locator('[role=dialog]');
      await dialog.waitFor();
      expect(await dialog.textContent()).toContain('1v1');
      ids.push(await withStore(page, 'matchmaking', (m) => m.matched?.match_id as string));
    }
    expect(ids[0]).toBeTruthy();
    expect(ids[1]).toBe(ids[0]);

    for (const page of [ann, bob]) await page.locator('[role=dialog] .btn--primary').click();
    for (const page of [ann, bob]) {
      await waitFor('the room', () => withStore(page, 'room', (r) => r.room?.members?.length === 2));
      expect(await withStore(page, 'room', (r) => [r.roomId, r.room.mode, r.room.map?.official])).toEqual([ids[0], 'ranked', true]);
    }
  });
});
