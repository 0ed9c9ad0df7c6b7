// The room screen with two launchers (own HOMEs, own windows) against one game service (the Node
// service, or a Nakama stack with KEST_E2E_TARGET=nakama): a guest joins a password room by its
// address, downloads the host's map before Ready is allowed, both pick sides and teams, get ready,
// play through the engine double (the host's double wins, the guest's loses) and find the game in
// their histories, and then a kick, and the host leaving closes the room for the guest. The play screen is
// another screen's work, so rooms are created with the service's "room.create" in the host's page.
// With KEST_SHOTS set, host and guest views are saved in both languages at both window sizes.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { waitFor } from '../harness/launcher';
import { engineDouble, LauncherPair, signUp } from '../harness/pair';
import { withStore } from '../harness/stores';

const shots = process.env.KEST_SHOTS;
// A real community map when the shared fixtures are there (its download takes long enough to
// show progress); else a small one made here.
const FIXTURE = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  '../../../shared/fixtures/maps/4_stomp_the_comp_dctanxman.map',
);

function smallMap(): Buffer {
  const lines = ['[Basic]', 'Name=Two Rivers', 'MaxPlayers=4', '[Map]', 'Size=0,0,60,60', 'Theater=SNOW', '[Waypoints]'];
  for (let i = 0; i < 4; i++) lines.push(`${i}=${(20 + i * 10) * 1000 + 30 + i * 5}`);
  // Padding past the header so the file is more than one progress step.
  lines.push('[Padding]', ...Array.from({ length: 4000 }, (_, i) => `${i}=${'x'.repeat(60)}`));
  return Buffer.from(lines.join('\r\n') + '\r\n');
}

const mapFile = existsSync(FIXTURE) ? readFileSync(FIXTURE) : smallMap();
const mapSha = createHash('sha256').update(mapFile).digest('hex');

const pair = new LauncherPair();
let host: Page;
let guest: Page;
const stamp = Date.now().toString(36);
const hostName = `hawk${stamp}`;
const guestName = `wren${stamp}`;

/** The host's room, made the way the create dialog makes it; answers its id. */
async function createRoom(name: string, password = ''): Promise<string> {
  const build = await withStore(host, 'game', (g) => g.identify());
  const answer = await withStore(
    host,
    'session',
    (s, a) => s.rpc('room.create', a),
    { name, mode: 'custom', game_mode: 1, password, map_sha256: mapSha, capacity: 4, build },
  );
  return (answer as { room_id: string }).room_id;
}

/** Follows a link inside the page, without loading it again. */
async function navigate(page: Page, to: string): Promise<void> {
  await page.evaluate((to) => {
    const app = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $router: { push(to: string): Promise<unknown> } } } } }).__vue_app__;
    return app.config.globalProperties.$router.push(to).then(() => undefined);
  }, to);
}

/** Follows a link to the room inside the page, as an invitation or the room list would. */
async function openRoom(page: Page, id: string, password = ''): Promise<void> {
  const query = password ? `?password=${encodeURIComponent(password)}` : '';
  await navigate(page, `/rooms/${encodeURIComponent(id)}${query}`);
}

async function joinedAs(page: Page, id: string): Promise<void> {
  // After a reload this is the page's whole start: session, node choice, socket, then the room.
  // A loaded machine starves the reloading launcher (each waiting page renders every frame in
  // software); the bound only ends a hang.
  await waitFor('the room to be held', () => withStore(page, 'room', (r, want) => r.roomId === want && !!r.room, id), 60_000);
  await page.getByRole('heading', { level: 1 }).waitFor();
}

/** The room's side column (map, options, chat and the big button). */
function side(page: Page) {
  return page.getByRole('complementary', { name: 'Room', exact: true });
}

function toast(page: Page, text: string) {
  return page.locator('.toast', { hasText: text });
}

async function pick(page: Page, select: string, option: string): Promise<void> {
  await page.getByRole('button', { name: select }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

beforeAll(async () => {
  await pair.start({ hostEnv: engineDouble('10'), guestEnv: engineDouble('11') });
  ({ host, guest } = pair);
  await signUp(host, hostName);
  await signUp(guest, guestName);
  // The host has the map (uploading installs it); the guest has never seen it.
  await withStore(host, 'game', (g, bytes) => g.uploadMap(new Blob([new Uint8Array(bytes)])), [...mapFile]);
}, 240_000);

afterEach((ctx) => pair.shootFailure('room', ctx.task));

afterAll(() => pair.stop());

describe('a room game between two launchers', () => {
  let roomId = '';

  it('refuses a wrong password, then joins and downloads the map before Ready is allowed', async () => {
    roomId = await createRoom('Evening match', 'sesame');
    // The host comes with the password in the address, which is then dropped from it.
    await openRoom(host, roomId, 'sesame');
    await joinedAs(host, roomId);
    await host.waitForURL((u) => !u.search);

    // Record the guest's download progress as the game store reports it.
    await withStore(guest, 'game', (g) => {
      const seen: number[] = [];
      (window as unknown as { seen: number[] }).seen = seen;
      g.$subscribe(() => {
        for (const v of Object.values(g.progress)) seen.push(v as number);
      });
    });

    // The map comes by its download ticket, not in the slower chunks the page falls back to.
    const tickets: number[] = [];
    guest.on('response', (r) => {
      if (new URL(r.url()).pathname === '/kest/maps/file') tickets.push(r.status());
    });

    await openRoom(guest, roomId);
    const prompt = guest.getByRole('dialog', { name: 'This room needs a password' });
    await prompt.waitFor();
    await prompt.getByLabel('Room password').fill('open-up');
    await prompt.getByRole('button', { name: 'Join' }).click();
    await toast(guest, 'Wrong room password').waitFor();
    await expect(prompt.isVisible()).resolves.toBe(true);
    await prompt.getByLabel('Room password').fill('sesame');
    await prompt.getByRole('button', { name: 'Join' }).click();
    await joinedAs(guest, roomId);

    const ready = side(guest).getByRole('button', { name: 'Ready', exact: true });
    await waitFor('the map to install', () => withStore(guest, 'room', (r) => r.mapInstalled));
    const seen = await guest.evaluate(() => (window as unknown as { seen: number[] }).seen);
    expect(seen.length).toBeGreaterThan(0);
    expect(seen[0]).toBe(0);
    expect(tickets).toEqual([200]);
    await expect(ready.isEnabled()).resolves.toBe(true);
    await expect(guest.getByText('Map not installed').count()).resolves.toBe(0);
    // The host sees the guest and the map the guest now has.
    await host.getByRole('button', { name: guestName, exact: true }).waitFor();
  });

  it('sets sides and teams, both get ready, and the host starts', async () => {
    await pick(guest, `Country · ${guestName}`, 'Russia');
    await pick(guest, `Team · ${guestName}`, '2');
    await pick(host, `Country · ${hostName}`, 'France');
    await pick(host, `Team · ${hostName}`, '1');
    // The host's picks show on the guest's read-only row.
    const hostRow = guest.getByRole('row').filter({ hasText: hostName });
    await hostRow.getByText('France').waitFor();
    await expect(hostRow.getByRole('button', { name: `Country · ${hostName}` }).count()).resolves.toBe(0);

    // Starting before the guest is ready names the blocker and sends nothing.
    await side(host).getByRole('button', { name: 'Start game' }).click();
    await toast(host, 'Not everyone is ready').waitFor();
    await expect(withStore(host, 'room', (r) => r.room.phase)).resolves.toBe('open');

    await side(guest).getByRole('button', { name: 'Ready', exact: true }).click();
    await side(guest).getByRole('button', { name: 'Not ready' }).waitFor();
    await host.getByText('Everyone is ready: you can start').waitFor();
    await guest.getByText('Everyone is ready, waiting for the host').waitFor();

    await guest.getByPlaceholder('Type a message…').fill('gl hf');
    await guest.getByPlaceholder('Type a message…').press('Enter');
    await host.getByText('gl hf').waitFor();

    // Every phase each page passes through: the double's game is over in seconds, so a look now
    // and then could miss it.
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

  it('plays through the engine double: the host wins and the guest loses', async () => {
    for (const p of [host, guest]) {
      await waitFor('the engine to end', () => withStore(p, 'game', (g) => g.phase === 'idle' || g.phase === 'error'), 30_000);
      expect(await withStore(p, 'game', (g) => g.error)).toBe('');
    }
    // Each page settles its own record of the game and shows it in the result panel, whose
    // "Back to the room" returns to the room that stays open for another game.
    for (const [p, heading] of [
      [host, 'Win'],
      [guest, 'Loss'],
    ] as const) {
      const panel = p.locator('.result');
      await panel.getByRole('heading', { name: heading, exact: true }).waitFor({ timeout: 30_000 });
      if (shots) await p.screenshot({ path: path.join(shots, `room-result-${heading.toLowerCase()}-en.png`) });
      await panel.getByRole('button', { name: 'Back to the room' }).click();
      await panel.waitFor({ state: 'detached' });
      await side(p).getByText('Game options').waitFor();
    }
    // The room stays open for another game.
    await expect(withStore(guest, 'room', (r) => r.room?.phase)).resolves.toBe('open');
  });

  it("shows the game in both players' histories, each with the other as opponent", async () => {
    for (const [p, other, result] of [
      [host, guestName, 'Win'],
      [guest, hostName, 'Loss'],
    ] as const) {
      await navigate(p, '/stats');
      const row = p.locator('table.history tbody tr');
      await row.first().waitFor();
      await expect(row.count()).resolves.toBe(1);
      const cells = await row.first().locator('td').allTextContents();
      expect(cells.map((c) => c.trim())).toEqual(expect.arrayContaining([other, result]));
    }
  });
});

describe('leaving rooms', () => {
  async function guestJoins(name: string): Promise<string> {
    const id = await createRoom(name);
    await openRoom(host, id);
    await joinedAs(host, id);
    await openRoom(guest, id);
    await joinedAs(guest, id);
    await host.getByRole('button', { name: guestName, exact: true }).waitFor();
    return id;
  }

  it('a kicked guest is told and lands in the lobby', async () => {
    await guestJoins('Kick test');
    await host.getByRole('button', { name: `More actions · ${guestName}` }).click();
    await host.getByRole('menuitem', { name: 'Kick' }).click();
    await host.getByRole('dialog', { name: `Remove ${guestName}?` }).getByRole('button', { name: 'Kick' }).click();
    await toast(guest, 'You were removed from the room').waitFor();
    await guest.waitForURL(/\/lobby/);
    if (shots) await guest.screenshot({ path: path.join(shots, 'room-kicked-notice-en.png') });
    await expect(host.getByRole('button', { name: guestName, exact: true }).count()).resolves.toBe(0);
  });

  it('rejoins after a reload with the map still there, and the host leaving closes the room', async () => {
    const id = await guestJoins('Host leaves');
    // A reload keeps the membership through "kest.room"; the installed map is found again.
    await guest.reload();
    await joinedAs(guest, id);
    await waitFor('the map check', () => withStore(guest, 'room', (r) => r.mapInstalled));
    await expect(guest.getByText('Map not installed').count()).resolves.toBe(0);

    await host.getByRole('button', { name: 'Leave room' }).click();
    await host.getByRole('dialog', { name: 'Leave and close the room?' }).getByRole('button', { name: 'Leave room' }).click();
    await host.waitForURL(/\/lobby/);
    // The host walking out closes the room for the guest, who is sent back to the lobby.
    await toast(guest, 'The host left; the room is closed').waitFor();
    await guest.waitForURL(/\/lobby/);
    await expect(withStore(guest, 'room', (r) => r.roomId)).resolves.toBe('');
    if (shots) await guest.screenshot({ path: path.join(shots, 'room-host-left-en.png') });
  }, 180_000);
});

describe('looks', () => {
  // Eight page loads, each a whole start on busy cores: more time than a test's default.
  it.runIf(!!shots)('host and guest views in both languages at both sizes', async () => {
    const id = await createRoom('看看 Screens');
    await openRoom(host, id);
    await joinedAs(host, id);
    await openRoom(guest, id);
    await joinedAs(guest, id);
    await withStore(host, 'room', (r) => r.configureSlot(2, 'ai', 2));
    await guest.getByPlaceholder('Type a message…').fill('ready when you are');
    await guest.getByPlaceholder('Type a message…').press('Enter');
    await host.getByText('ready when you are').waitFor();
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await pair.resize(width, height);
      for (const locale of ['zh-CN', 'en']) {
        for (const [who, page] of [
          ['host', host],
          ['guest', guest],
        ] as const) {
          await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
          await page.reload();
          await joinedAs(page, id);
          await page.waitForFunction(() => document.fonts.status === 'loaded');
          await page.screenshot({ path: path.join(shots!, `room-${who}-${width}x${height}-${locale}.png`) });
        }
      }
    }
  }, 300_000);
});
