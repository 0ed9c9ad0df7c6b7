// Game files between two launchers (own HOMEs, own game folders) against one game service (the Node
// service, or a Nakama stack with KEST_E2E_TARGET=nakama): the guest's folder holds a loose rules
// file the host's does not, so both see the guest marked and the host cannot start; the guest
// restores its files, gets ready again, and the game starts. With KEST_SHOTS set, the mark, the
// blocker's notice and the settings' game tab are saved in both languages at both window sizes.
import { createHash } from 'node:crypto';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { waitFor } from '../harness/launcher';
import { engineDouble, LauncherPair, signUp } from '../harness/pair';
import { withStore } from '../harness/stores';

const shots = process.env.KEST_SHOTS;

function smallMap(): Buffer {
  const lines = ['[Basic]', 'Name=Two Rivers', 'MaxPlayers=2', '[Map]', 'Size=0,0,60,60', 'Theater=SNOW', '[Waypoints]'];
  for (let i = 0; i < 2; i++) lines.push(`${i}=${(20 + i * 10) * 1000 + 30 + i * 5}`);
  return Buffer.from(lines.join('\r\n') + '\r\n');
}

const mapFile = smallMap();
const mapSha = createHash('sha256').update(mapFile).digest('hex');

const pair = new LauncherPair();
let host: Page;
let guest: Page;
let guestRules = '';
const stamp = Date.now().toString(36);
const hostName = `kite${stamp}`;
const guestName = `tern${stamp}`;

async function createRoom(name: string): Promise<string> {
  const build = await withStore(host, 'game', (g) => g.identify());
  const answer = await withStore(
    host,
    'session',
    (s, a) => s.rpc('room.create', a),
    { name, mode: 'custom', game_mode: 1, password: '', map_sha256: mapSha, capacity: 2, build },
  );
  return (answer as { room_id: string }).room_id;
}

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

function side(page: Page) {
  return page.getByRole('complementary', { name: 'Room', exact: true });
}

/** The files mark on a member's seat row. */
function mark(page: Page, name: string) {
  return page.getByRole('row').filter({ hasText: name }).locator('[data-mark="files"]');
}

/** The digest the page holds for its own game folder. */
const ownDigest = (page: Page) => withStore(page, 'game', (g) => g.refreshFiles());

beforeAll(async () => {
  await pair.start({
    hostEnv: engineDouble('10'),
    guestEnv: engineDouble('10'),
    // A patched rules file only the guest has: the kind of difference that desyncs a game.
    prepare: (_, guestBox) => {
      guestRules = path.join(guestBox.gameFolder, 'rulesmd.ini');
      writeFileSync(guestRules, '[General]\r\nBuildSpeed=.5\r\n');
    },
  });
  ({ host, guest } = pair);
  await signUp(host, hostName);
  await signUp(guest, guestName);
  await withStore(host, 'game', (g, bytes) => g.uploadMap(new Blob([new Uint8Array(bytes)])), [...mapFile]);
}, 240_000);

afterEach((ctx) => pair.shootFailure('files', ctx.task));

afterAll(() => pair.stop());

describe('game files between two launchers', () => {
  let roomId = '';

  it('different files: both see the guest marked, and neither the page nor the service starts', async () => {
    const [hostFiles, guestFiles] = [await ownDigest(host), await ownDigest(guest)];
    expect(hostFiles).toMatch(/^[0-9a-f]{64}$/);
    expect(guestFiles).toMatch(/^[0-9a-f]{64}$/);
    expect(guestFiles).not.toBe(hostFiles);

    roomId = await createRoom('Files check');
    await navigate(host, `/rooms/${encodeURIComponent(roomId)}`);
    await joinedAs(host, roomId);
    await navigate(guest, `/rooms/${encodeURIComponent(roomId)}`);
    await joinedAs(guest, roomId);
    await waitFor('the map to install', () => withStore(guest, 'room', (r) => r.mapInstalled));
    await side(guest).getByRole('button', { name: 'Ready', exact: true }).click();
    await side(guest).getByRole('button', { name: 'Not ready' }).waitFor();

    for (const p of [host, guest]) {
      await mark(p, guestName).waitFor();
      await expect(mark(p, guestName).getAttribute('title')).resolves.toBe("This player's game files differ from the host's: verify the game files");
      await expect(mark(p, hostName).count()).resolves.toBe(0);
    }
    // The page names the guest and sends nothing.
    await side(host).getByRole('button', { name: 'Start game' }).click();
    const notice = host.locator('.toast', { hasText: `Game files differ from the host's: ${guestName}. Verify your game files` });
    await notice.waitFor();
    if (shots) {
      for (const [who, p] of [['host', host], ['guest', guest]] as const) {
        await p.screenshot({ path: path.join(shots, `files-room-${who}-en.png`) });
      }
    }
    // The service refuses it too, whatever the page thinks: a start sent anyway is rejected.
    const refused = await withStore(host, 'room', (r) =>
      r.start().then(
        () => 'started',
        (e: Error) => `${e.message} ${r.rejected.join(',')}`,
      ),
    );
    expect(refused).toBe('start_rejected files_mismatch');
    await expect(withStore(host, 'room', (r) => r.room.phase)).resolves.toBe('open');
  });

  it('equal files: the guest restores its files, gets ready again, and the game starts', async () => {
    rmSync(guestRules);
    // Ready again: the page asks its launcher for the digest first and tells the room it changed.
    await side(guest).getByRole('button', { name: 'Not ready' }).click();
    await side(guest).getByRole('button', { name: 'Ready', exact: true }).click();
    await side(guest).getByRole('button', { name: 'Not ready' }).waitFor();
    for (const p of [host, guest]) {
      await waitFor('the mark to go', async () => (await mark(p, guestName).count()) === 0);
    }
    await expect(ownDigest(guest)).resolves.toBe(await ownDigest(host));
    for (const p of [host, guest]) {
      await withStore(p, 'game', (g) => {
        const phases: string[] = [];
        (window as unknown as { phases: string[] }).phases = phases;
        g.$subscribe(() => phases.at(-1) !== g.phase && phases.push(g.phase), { flush: 'sync' });
      });
    }
    await side(host).getByRole('button', { name: 'Start game' }).click();
    for (const p of [host, guest]) {
      await waitFor('the game to start', () => p.evaluate(() => (window as unknown as { phases: string[] }).phases.includes('running')), 30_000);
    }
  });
});

describe('looks', () => {
  it.runIf(!!shots)('the seat mark, the blocker notice and the settings game tab in both languages at both sizes', async () => {
    // Files that differ again, in a fresh room.
    writeFileSync(guestRules, '[General]\r\nBuildSpeed=.5\r\n');
    for (const p of [host, guest]) {
      await waitFor('the game to end', () => withStore(p, 'game', (g) => g.phase === 'idle' || g.phase === 'error'), 30_000);
    }
    // The result panel of that game steps aside.
    for (const p of [host, guest]) {
      const panel = p.locator('.result');
      await panel.getByRole('button', { name: 'Back to the room' }).click({ timeout: 30_000 });
      await panel.waitFor({ state: 'detached' });
    }
    const id = await createRoom('看看 Files');
    await navigate(host, `/rooms/${encodeURIComponent(id)}`);
    await joinedAs(host, id);
    await navigate(guest, `/rooms/${encodeURIComponent(id)}`);
    await joinedAs(guest, id);
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await pair.resize(width, height);
      for (const locale of ['zh-CN', 'en']) {
        const differ = locale === 'en' ? "Game files differ from the host's" : '游戏文件与房主不一致';
        for (const [who, page] of [
          ['host', host],
          ['guest', guest],
        ] as const) {
          await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
          await page.reload();
          await joinedAs(page, id);
          await page.waitForFunction(() => document.fonts.status === 'loaded');
          await mark(page, guestName).waitFor();
          await page.screenshot({ path: path.join(shots!, `files-seats-${who}-${width}x${height}-${locale}.png`) });
        }
        // The host's start names the guest in a notice.
        await host.locator('.room-cta__button').first().click();
        await host.locator('.toast', { hasText: differ }).waitFor();
        await host.screenshot({ path: path.join(shots!, `files-toast-${width}x${height}-${locale}.png`) });
        // The settings' game tab with the digest.
        await withStore(host, 'desktop', (d) => (d.settingsTab = 'game'));
        await host.locator('[data-testid="files-digest"] code').waitFor();
        await host.screenshot({ path: path.join(shots!, `files-settings-${width}x${height}-${locale}.png`) });
        await withStore(host, 'desktop', (d) => (d.settingsTab = ''));
      }
    }
  }, 400_000);
});
