// The play screen and room creation in the real launcher, two players on one game service (the
// Node service, or a Nakama stack with KEST_E2E_TARGET=nakama): a map uploaded through the picker
// (a shared player map when present, else one made here), a room created with it and seen in the
// list of the second launcher, and a ranked search started and cancelled. With KEST_SHOTS set to a
// folder, the play screen, the create dialog and the picker are saved there in both languages at
// both window sizes.
import { copyFileSync, existsSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, repoRoot, resizeMainWindow, waitFor } from '../harness/launcher';
import { fillSignUp } from '../harness/pair';
import { gameService, operatorRpc, type GameService } from '../harness/service';
import { withStore } from '../harness/stores';

const shots = process.env.KEST_SHOTS;
const FIXTURES = path.resolve(repoRoot, '../shared/fixtures/maps');
const fixtures = existsSync(FIXTURES) ? readdirSync(FIXTURES).filter((f) => f.endsWith('.map')).sort() : [];

let display: Display;
let service: GameService;
const boxes: Sandbox[] = [];
const launchers: Launcher[] = [];
let host: Page;
let guest: Page;
let roomName = '';

function madeMap(folder: string): string {
  const file = path.join(folder, 'two-hills.map');
  writeFileSync(
    file,
    [
      '[Basic]',
      'Name=Two Hills',
      '[Map]',
      'Size=0,0,60,40',
      'LocalSize=2,4,56,32',
      'Theater=TEMPERATE',
      '[Waypoints]',
      '0=30040',
      '1=40050',
      '',
    ].join('\r\n'),
  );
  return file;
}

/**
 * Map files for the upload, copied into the test's own folder. The service lists a map for its
 * first uploader only, so each player takes other shared maps.
 */
function mapFiles(folder: string, from: number, to: number): string[] {
  if (!fixtures.length) return [madeMap(folder)];
  return fixtures.slice(from, to).map((f) => {
    const to = path.join(folder, f);
    copyFileSync(path.join(FIXTURES, f), to);
    return to;
  });
}

let serial = 0;
async function register(page: Page): Promise<string> {
  serial += 1;
  const name = `pl${Date.now().toString(36)}${serial}`;
  await page.getByRole('link', { name: 'Sign up' }).click();
  await fillSignUp(page, name);
  await page.waitForFunction(() => document.querySelector('.banner') === null);
  return name;
}

async function start(): Promise<Page> {
  const box = new Sandbox({ gameFiles: true });
  boxes.push(box);
  const launcher = await Launcher.start(box, display);
  launchers.push(launcher);
  const page = launcher.page!;
  await page.waitForSelector('.app-main');
  await page.evaluate(() => localStorage.setItem('kest.locale', 'en'));
  await page.reload();
  await page.waitForSelector('.app-main');
  return page;
}

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  // No starter pool: the picker lists the uploads alone.
  service = gameService({ env: { KEST_STARTER_POOL: '0' } });
  await service.start();
  host = await start();
  guest = await start();
  await register(host);
  await register(guest);
}, 240_000);

afterAll(async () => {
  for (const l of launchers) await l.stop();
  await service?.stop();
  for (const b of boxes) b.remove();
  await display?.stop();
});

const dialogNamed = (page: Page, name: string) => page.getByRole('dialog', { name });

/** Uploads each file through the picker of the open create dialog; each upload is picked at once. */
async function uploadThrough(page: Page, files: string[]): Promise<void> {
  for (const file of files) {
    await page.locator('.create__map').click();
    const picker = page.locator('[role=dialog]', { has: page.locator('.picker') });
    await picker.waitFor();
    await picker.locator('input[type=file]').setInputFiles(file);
    await picker.waitFor({ state: 'detached', timeout: 30_000 });
  }
}

describe('creating a room', () => {
  it('uploads maps through the picker and creates a room with the last one, its real thumbnail showing', async () => {
    const files = mapFiles(boxes[0]!.tmp, 0, 3);
    await host.getByRole('button', { name: 'Create room' }).first().click();
    const create = dialogNamed(host, 'Create room');
    await create.waitFor();
    await uploadThrough(host, files);
    const mapButton = create.getByRole('button', { name: /^Map/ });
    // The service names shared maps from its own index; the made one keeps its own name.
    expect(await mapButton.textContent()).toMatch(fixtures.length ? /\d players/ : /Two Hills/);
    expect(await mapButton.textContent()).toContain('Change map');
    if (fixtures.length) {
      const thumb = mapButton.locator('img');
      await host.waitForFunction(
        (img) => (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth > 0,
        await thumb.elementHandle(),
      );
      expect(await thumb.getAttribute('src')).toMatch(/\/kest\/maps\/thumb\?sha256=[0-9a-f]{64}&cors=1$/);
    }
    // Every upload is in the service's list now.
    await mapButton.click();
    const picker = dialogNamed(host, 'Choose map');
    await picker.waitFor();
    await waitFor('the uploads in the list', async () => (await picker.locator('li').count()) === files.length);
    await picker.getByRole('button', { name: 'Close' }).click();
    await picker.waitFor({ state: 'detached' });

    roomName = `Evening ${Date.now().toString(36)}`;
    await create.getByLabel('Room name (optional)').fill(roomName);
    await create.getByRole('button', { name: 'Create', exact: true }).click();
    await host.waitForURL(/\/rooms\/[^/]+$/);
    const last = JSON.parse((await host.evaluate(() => localStorage.getItem('kest.lastRoom')))!);
    expect(last.mode).toBe('normal');
    expect(last.map).toMatch(/^[0-9a-f]{64}$/);
  });

  it('shows the new room in the list of the second launcher, which joins it from there', async () => {
    await guest.goto('kestrel://app/lobby');
    const row = guest.locator('[data-room]', { hasText: roomName });
    // A whole page load first: session, node choice, socket, then the listing.
    await row.waitFor({ timeout: 30_000 });
    expect(await row.textContent()).toContain('Waiting');
    expect(await row.getByRole('button', { name: `Join ${roomName}` }).isEnabled()).toBe(true);
    if (fixtures.length) {
      await guest.waitForFunction(
        (img) => (img as HTMLImageElement).complete && (img as HTMLImageElement).naturalWidth > 0,
        await row.locator('img').elementHandle(),
      );
      expect(await row.locator('img').getAttribute('src')).toContain('/kest/maps/thumb?sha256=');
    }
    // Joining from the list lands in the host's room, and the host sees the guest arrive.
    await row.getByRole('button', { name: `Join ${roomName}` }).click();
    await guest.waitForURL(/\/rooms\/[^/]+$/);
    expect(new URL(guest.url()).pathname).toBe(new URL(host.url()).pathname);
    await waitFor('the guest in the host\'s room', () => withStore(host, 'room', (r) => r.room?.members?.length === 2));
    await guest.getByRole('button', { name: 'Leave room' }).click();
    await guest.waitForURL(/\/lobby/);
  });
});

describe('ranked search', () => {
  it('starts with the elapsed time and cancels', async () => {
    // Ranked play needs a pool: the operator imports an official 1v1 map (the page re-reads the
    // service's queues when the play screen opens).
    const ring = ['[Basic]', 'Name=Ranked Ring', 'GameModes=standard', '[Map]', 'Size=0,0,60,40', 'LocalSize=2,4,56,32',
      'Theater=TEMPERATE', '[Waypoints]', '0=30040', '1=40050', ''].join('\r\n');
    const imported = await operatorRpc(service, 'admin.map.import', { data: Buffer.from(ring).toString('base64url'), state: 'official' });
    expect(imported).toMatchObject({ status: 'ready', map: { state: 'official' } });
    await guest.goto('kestrel://app/quick-match');
    await guest.waitForURL(/\/lobby\?mode=match$/);
    expect(await guest.getByRole('radio', { name: 'Matchmaking' }).getAttribute('aria-checked')).toBe('true');
    expect(await guest.getByRole('radio', { name: '1v1 · 1500' }).getAttribute('aria-checked')).toBe('true');
    await guest.getByRole('button', { name: 'Find a match' }).click();
    const status = guest.getByRole('status').filter({ hasText: 'Searching' });
    await status.waitFor();
    await guest.waitForFunction(() => /Searching 0:0[1-9]/.test(document.body.textContent ?? ''));
    expect(await guest.getByRole('radio', { name: 'Normal' }).isDisabled()).toBe(true);
    expect(await guest.getByRole('radio', { name: '2v2 · 1500' }).isDisabled()).toBe(true);
    if (shots) await guest.screenshot({ path: path.join(shots, 'play-searching-en.png') });
    await guest.getByRole('button', { name: 'Cancel' }).click();
    await guest.getByRole('button', { name: 'Find a match' }).waitFor();
    expect(await guest.getByRole('radio', { name: 'Normal' }).isDisabled()).toBe(false);
  });
});

describe('keyboard', () => {
  it('reaches the create dialog and the picker from the play screen with a visible focus ring', async () => {
    await guest.goto('kestrel://app/lobby');
    await guest.locator('[data-room]').first().waitFor({ timeout: 30_000 });
    const focused = () =>
      guest.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        const style = el ? getComputedStyle(el) : null;
        return { text: el?.textContent?.trim() ?? '', ring: style ? style.outlineStyle !== 'none' && style.outlineWidth !== '0px' : false };
      });
    let seen = { text: '', ring: false };
    for (let i = 0; i < 30 && seen.text !== 'Create room'; i++) {
      await guest.keyboard.press('Tab');
      seen = await focused();
    }
    expect(seen).toEqual({ text: 'Create room', ring: true });
    await guest.keyboard.press('Enter');
    const create = dialogNamed(guest, 'Create room');
    await create.waitFor();
    for (let i = 0; i < 10 && !(await guest.evaluate(() => document.activeElement?.classList.contains('create__map'))); i++) {
      await guest.keyboard.press('Tab');
    }
    expect((await focused()).ring).toBe(true);
    if (shots) await guest.screenshot({ path: path.join(shots, 'create-keyboard-en.png') });
    await guest.keyboard.press('Enter');
    await dialogNamed(guest, 'Choose map').waitFor();
    await guest.keyboard.press('Escape');
    await dialogNamed(guest, 'Choose map').waitFor({ state: 'detached' });
    await guest.keyboard.press('Escape');
    await create.waitFor({ state: 'detached' });
  });
});

describe.skipIf(!shots)('screens', () => {
  // One main window left, so the window resized is the guest's.
  beforeAll(async () => {
    await launchers[0]!.stop();
    // The guest's own uploads, so the picker shows real pictures too.
    await guest.goto('kestrel://app/lobby');
    await guest.locator('.rooms__tools .btn--primary').click();
    await uploadThrough(guest, mapFiles(boxes[1]!.tmp, 3, 7));
    await guest.keyboard.press('Escape');
    await guest.getByRole('dialog').waitFor({ state: 'detached' });
  });

  for (const [width, height] of [
    [1280, 800],
    [1120, 700],
  ] as const) {
    for (const locale of ['zh-CN', 'en']) {
      it(`play, create and picker at ${width}×${height} in ${locale}`, async () => {
        await resizeMainWindow(display, width, height);
        await guest.waitForFunction(([w]) => window.innerWidth === w, [width]);
        await guest.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
        await guest.goto('kestrel://app/lobby');
        await guest.locator('[data-room]').first().waitFor({ timeout: 20_000 });
        await guest.waitForFunction(() => document.fonts.status === 'loaded');
        await guest.waitForTimeout(500);
        const wide = await guest.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
        expect(wide).toBe(false);
        await guest.screenshot({ path: path.join(shots!, `play-${width}x${height}-${locale}.png`) });

        await guest.locator('.rooms__tools .btn--primary').click();
        const create = guest.getByRole('dialog');
        await create.waitFor();
        await guest.waitForFunction(() => !!document.querySelector('[role=dialog] .create__map strong'));
        await guest.waitForTimeout(500);
        await guest.screenshot({ path: path.join(shots!, `create-${width}x${height}-${locale}.png`) });
        const box = (await create.boundingBox())!;
        expect(box.y + box.height).toBeLessThanOrEqual(height);

        await guest.locator('.create__map').click();
        await guest.locator('.picker').waitFor();
        await guest.waitForTimeout(800);
        await guest.screenshot({ path: path.join(shots!, `picker-${width}x${height}-${locale}.png`) });
        await guest.keyboard.press('Escape');
        await guest.keyboard.press('Escape');
        await guest.getByRole('dialog').waitFor({ state: 'detached' });
      });
    }
  }
});
