// What two players meet first, with two launchers (own HOMEs, own windows) on one game service
// (the Node service, or a Nakama stack with KEST_E2E_TARGET=nakama): the lobby's online count
// right after signing in, room chat and a room name in Chinese and with accents, the result of a
// game that the service settles long after the player's own engine ended, and (Node service
// only) the update cover for an engine build the service does not allow. With KEST_SHOTS set, the
// room with Chinese chat, the result panel and the update cover are saved in both languages at
// both window sizes.
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { waitFor } from '../harness/launcher';
import { onNakama } from '../harness/ports';
import { engineDouble, LauncherPair, signUp } from '../harness/pair';
import { LocalService, type GameService } from '../harness/service';
import { withStore } from '../harness/stores';

const shots = process.env.KEST_SHOTS;
const SIZES = [
  [1280, 800],
  [1120, 700],
] as const;
const LOCALES = ['zh-CN', 'en'] as const;

// A small map of the test's own, so the guest's download is quick.
function smallMap(): Buffer {
  const lines = ['[Basic]', 'Name=Frost Pass', 'MaxPlayers=2', '[Map]', 'Size=0,0,60,60', 'Theater=SNOW', '[Waypoints]'];
  for (let i = 0; i < 2; i++) lines.push(`${i}=${(20 + i * 20) * 1000 + 30 + i * 10}`);
  return Buffer.from(lines.join('\r\n') + '\r\n');
}

const pair = new LauncherPair();
let service: GameService;
let host: Page;
let guest: Page;
const stamp = Date.now().toString(36);
const hostName = `lark${stamp}`;
const guestName = `tern${stamp}`;
let roomId = '';

// The host's engine plays on long after the guest's has lost, so that the guest's own tries to
// fetch the result give up while the service still counts the game as running.
const HOST_GAME_MS = 45_000;

/** Follows a link inside the page, without loading it again. */
async function navigate(page: Page, to: string): Promise<void> {
  await page.evaluate((to) => {
    const app = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $router: { push(to: string): Promise<unknown> } } } } }).__vue_app__;
    return app.config.globalProperties.$router.push(to).then(() => undefined);
  }, to);
}

async function joinedAs(page: Page, id: string): Promise<void> {
  await waitFor('the room to be held', () => withStore(page, 'room', (r, want) => r.roomId === want && !!r.room, id), 30_000);
  await page.getByRole('heading', { level: 1 }).waitFor();
}

/** The page again in `locale`, once the page has started afresh and its fonts are in. */
async function reloadIn(page: Page, locale: string): Promise<void> {
  await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await page.reload();
  // A whole start (session, node choice, the room's screen) on two busy cores.
  await page.waitForSelector('.app-main', { timeout: 90_000 });
  await page.waitForFunction(() => document.fonts.status === 'loaded');
}

/** Presses Tab until the focus is on an element matching `selector` (a few dozen at most). */
async function tabUntil(page: Page, selector: string): Promise<void> {
  for (let i = 0; i < 40; i++) {
    if (await page.evaluate((s) => !!document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${selector}`);
}

function side(page: Page) {
  return page.getByRole('complementary', { name: 'Room', exact: true });
}

/** A chat line's text, exactly as shown (in any language of the page). */
function chatLine(page: Page, text: string) {
  return page.getByText(text, { exact: true });
}

beforeAll(async () => {
  await pair.start({ hostEnv: engineDouble('10', HOST_GAME_MS), guestEnv: engineDouble('11') });
  ({ service, host, guest } = pair);
}, 240_000);

afterEach((ctx) => pair.shootFailure('room-text', ctx.task));

afterAll(() => pair.stop());

describe('signing in', () => {
  // The lobby reads the figures once when it opens and then every 30 s: the first figure shown
  // has to count the player who just signed in.
  it('the lobby counts the player who has just signed in', async () => {
    for (const [page, name, online] of [
      [host, hostName, '1 online'],
      [guest, guestName, '2 online'],
    ] as const) {
      await signUp(page, name, { socket: false });
      const figure = page.locator('.quick__stats');
      await figure.waitFor();
      await expect(figure.textContent()).resolves.toBe(online);
    }
  });
});

describe('room text in any script', () => {
  it('chat lines and a new room name in Chinese and with accents reach the other launcher as typed', async () => {
    const map = smallMap();
    await withStore(host, 'game', (g, bytes) => g.uploadMap(new Blob([new Uint8Array(bytes)])), [...map]);
    const build = await withStore(host, 'game', (g) => g.identify());
    const sha = await withStore(host, 'game', async (_g, bytes) => {
      const digest = await crypto.subtle.digest('SHA-256', new Uint8Array(bytes));
      return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
    }, [...map]);
    const answer = await withStore(host, 'session', (s, a) => s.rpc('room.create', a), {
      name: 'Evening',
      mode: 'custom',
      game_mode: 1,
      password: '',
      map_sha256: sha,
      capacity: 2,
      build,
    });
    roomId = (answer as { room_id: string }).room_id;
    for (const p of [host, guest]) {
      await navigate(p, `/rooms/${encodeURIComponent(roomId)}`);
      await joinedAs(p, roomId);
    }

    const field = side(guest).getByPlaceholder('Type a message…');
    for (const text of ['好', 'héllo', '下雪了 ❄']) {
      await field.fill(text);
      await field.press('Enter');
      await chatLine(host, text).waitFor();
      await chatLine(guest, text).waitFor();
    }
    await expect(guest.locator('.toast').count()).resolves.toBe(0);

    await host.getByRole('button', { name: 'Room settings' }).click();
    const dialog = host.getByRole('dialog', { name: 'Room settings' });
    await dialog.getByLabel('Room name (optional)').fill('冰雪');
    await dialog.getByRole('button', { name: 'Save', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    for (const p of [host, guest]) await p.getByRole('heading', { level: 1, name: '冰雪' }).waitFor();
    await expect(host.locator('.toast').count()).resolves.toBe(0);
  });
});

describe('a result the service settles long after the own engine ended', () => {
  it("the guest's result comes once the room says the game ended, after its own tries gave up", async () => {
    // The guest's tries at the result: each is a history request.
    let asked = 0;
    guest.on('response', (r) => {
      if (new URL(r.url()).pathname === '/v2/rpc/stats.history') asked++;
    });
    await waitFor('the map to install', () => withStore(guest, 'room', (r) => r.mapInstalled), 30_000);
    await side(guest).getByRole('button', { name: 'Ready', exact: true }).click();
    await host.getByText('Everyone is ready: you can start').waitFor();
    await side(host).getByRole('button', { name: 'Start game' }).click();

    await waitFor('five tries of the guest', () => asked >= 5, 90_000);
    await expect(withStore(guest, 'game', (g) => g.phase)).resolves.toBe('idle');
    // All five found the game still running: the host plays on.
    await expect(withStore(host, 'game', (g) => g.phase)).resolves.toBe('running');
    await expect(withStore(guest, 'lastGame', (l) => l.result)).resolves.toBeNull();

    // The host's engine wins in the end; the service settles the game and tells the room.
    for (const [p, heading] of [
      [guest, 'Loss'],
      [host, 'Win'],
    ] as const) {
      await p.locator('.result').getByRole('heading', { name: heading, exact: true }).waitFor({ timeout: HOST_GAME_MS + 60_000 });
    }
  }, HOST_GAME_MS + 150_000);

  it.runIf(!!shots)('the result panel and the room with Chinese chat, in both languages at both sizes', async () => {
    for (const [width, height] of SIZES) {
      await pair.resize(width, height);
      for (const locale of LOCALES) {
        await reloadIn(guest, locale);
        // The last game of this launch is looked up again at start and covers the room.
        await guest.locator('.result').waitFor({ timeout: 30_000 });
        // Keyboard alone: the first Tab reaches the panel's main action, with its focus ring.
        await tabUntil(guest, '.result button');
        await expect(guest.evaluate(() => document.activeElement?.matches('.result button.btn--primary'))).resolves.toBe(true);
        await guest.screenshot({ path: path.join(shots!, `result-panel-${width}x${height}-${locale}.png`) });
      }
    }
    await guest.locator('.result').getByRole('button').first().click();
    await guest.locator('.result').waitFor({ state: 'detached' });
    await joinedAs(guest, roomId);
    for (const [width, height] of SIZES) {
      await pair.resize(width, height);
      for (const locale of LOCALES) {
        await reloadIn(guest, locale);
        await joinedAs(guest, roomId);
        await chatLine(guest, '下雪了 ❄').waitFor();
        await guest.screenshot({ path: path.join(shots!, `room-chat-${width}x${height}-${locale}.png`) });
      }
    }
    await reloadIn(guest, 'en');
  }, 300_000);
});

describe('an engine build the service does not allow', () => {
  it.skipIf(onNakama)('covers the play screens with the update screen, and leaves the solo screen open', async () => {
    // The last game's result covers every section; it is not what this test looks at.
    await withStore(guest, 'lastGame', (l) => l.dismiss());
    await service.stop();
    const db = path.join(pair.hostBox.root, 'service.sqlite');
    // The pair stops whichever service runs last.
    service = pair.service = new LocalService({ db, config: { config: { allowed_builds: ['an-older-build'] } } });
    await service.start();
    await reloadIn(guest, 'en');
    await navigate(guest, '/lobby');
    const cover = guest.getByRole('heading', { name: 'Update to play online' });
    await cover.waitFor({ timeout: 30_000 });
    // It covers the page area only: the frameless window can still be minimised and left.
    await guest.getByRole('button', { name: 'Minimize' }).click({ trial: true });
    await guest.getByRole('link', { name: 'Solo', exact: true }).click({ trial: true });
    if (shots) {
      for (const [width, height] of SIZES) {
        await pair.resize(width, height);
        for (const locale of LOCALES) {
          await reloadIn(guest, locale);
          await navigate(guest, '/lobby');
          await guest.locator('main[data-cover=update]').waitFor({ timeout: 30_000 });
          await tabUntil(guest, '.update-gate button');
          await guest.screenshot({ path: path.join(shots, `update-cover-${width}x${height}-${locale}.png`) });
        }
      }
      await reloadIn(guest, 'en');
    }
    await guest.getByRole('link', { name: 'Solo', exact: true }).click();
    await guest.getByTestId('solo').waitFor();
    await expect(guest.locator('main[data-cover=update]').count()).resolves.toBe(0);
  }, 300_000);
});
