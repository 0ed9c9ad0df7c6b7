// The room screen as players meet it in a 1120×700 window, two launchers on one game service: a
// room made through the create dialog opens at the speed its creator chose; a tall map leaves
// Start, Ready and the chat in view; long names end in "…" in the seats, the heading and the
// lobby; Escape in an open list closes only the list; a not-ready spectator's block is named; the
// invite dialog closes once the invitation is sent. With KEST_SHOTS set, the room, the lobby, the
// invite dialog and the create dialog with an open list are saved in both languages at both sizes.
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { waitFor } from '../harness/launcher';
import { LauncherPair, signUp } from '../harness/pair';
import { withStore } from '../harness/stores';

const shots = process.env.KEST_SHOTS;

/** A map taller than it is wide (55 × 150 cells), as some community maps are. */
function tallMap(): Buffer {
  const lines = ['[Basic]', 'Name=Long Valley', 'MaxPlayers=4', '[Map]', 'Size=0,0,55,150', 'Theater=TEMPERATE', '[Waypoints]'];
  for (let i = 0; i < 4; i++) lines.push(`${i}=${(30 + i * 25) * 1000 + 40 + i * 20}`);
  return Buffer.from(lines.join('\r\n') + '\r\n');
}

const stamp = Date.now().toString(36);
// Usernames are at most 24 characters: the host's is that long, the guest's of a common length.
const hostName = `longhostname_pl_${stamp}`.slice(0, 24);
const guestName = `wren${stamp}`;
// 48 characters, the most a room name may have.
const roomName = '周末晚上一起来玩尤里的复仇地图大乱斗欢迎所有新老玩家加入我们的房间一起开心地玩到天亮为止好吗朋友们'.slice(0, 48);

const pair = new LauncherPair();
let host: Page;
let guest: Page;
let roomId = '';

async function navigate(page: Page, to: string): Promise<void> {
  await page.evaluate((to) => {
    const app = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $router: { push(to: string): Promise<unknown> } } } } }).__vue_app__;
    return app.config.globalProperties.$router.push(to).then(() => undefined);
  }, to);
}

async function joinedAs(page: Page, id: string): Promise<void> {
  await waitFor('the room to be held', () => withStore(page, 'room', (r, want) => r.roomId === want && !!r.room, id), 30_000);
  await page.locator('.room-head').waitFor();
}

/** Switches the page's language through the settings' language list, as a player would. */
async function language(page: Page, code: 'en' | 'zh-CN'): Promise<void> {
  await withStore(page, 'desktop', (d) => (d.settingsTab = 'client'));
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await dialog.getByRole('button', { name: /^(Language|语言)/ }).click();
  await page.getByRole('option', { name: code === 'en' ? 'English' : '简体中文' }).click();
  await page.waitForFunction((c) => document.documentElement.lang === c, code);
  await dialog.getByRole('button', { name: code === 'en' ? 'Close' : '关闭' }).first().click();
  await dialog.waitFor({ state: 'detached' });
}

/**
 * Whether the element can be seen whole where it is: inside the window and inside every
 * ancestor that clips or scrolls, with nothing scrolled.
 */
function wholeInView(el: Locator): Promise<boolean> {
  return el.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const boxes: { top: number; left: number; bottom: number; right: number }[] = [
      { top: 0, left: 0, bottom: innerHeight, right: innerWidth },
    ];
    for (let p = node.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== 'visible' || s.overflowY !== 'visible') boxes.push(p.getBoundingClientRect());
      if (p.scrollTop !== 0) return false;
    }
    return r.width > 0 && boxes.every((b) => r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5);
  });
}

interface TextFit {
  found: boolean;
  /** The text's own box ends it with "…" when it overflows (a flex box cuts it instead). */
  ellipsis: boolean;
  /** The text is wider than its box. */
  cut: boolean;
  /** The text's box lies inside every clipping ancestor, so the "…" is seen. */
  boxSeen: boolean;
}

/** How the element that holds `text` as its own text shows it. */
function textFit(root: Locator, text: string): Promise<TextFit> {
  return root.evaluate((node, text) => {
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    let holder: HTMLElement | null = null;
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.textContent?.includes(text)) {
        holder = n.parentElement;
        break;
      }
    }
    if (!holder) return { found: false, ellipsis: false, cut: false, boxSeen: false };
    const s = getComputedStyle(holder);
    const ellipsis =
      s.textOverflow === 'ellipsis' &&
      s.overflowX === 'hidden' &&
      s.whiteSpace === 'nowrap' &&
      ['block', 'inline-block', 'table-cell', 'list-item'].includes(s.display);
    const r = holder.getBoundingClientRect();
    let boxSeen = true;
    for (let p = holder.parentElement; p; p = p.parentElement) {
      const ps = getComputedStyle(p);
      if (ps.overflowX === 'visible') continue;
      const b = p.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5) boxSeen = false;
    }
    return { found: true, ellipsis, cut: holder.scrollWidth > holder.clientWidth, boxSeen };
  }, text);
}

function toast(page: Page, text: string) {
  return page.locator('.toast', { hasText: text });
}

const side = (page: Page) => page.locator('aside.room-side');

beforeAll(async () => {
  await pair.start({ serviceEnv: { KEST_STARTER_POOL: '0' } });
  ({ host, guest } = pair);
  await signUp(host, hostName);
  await signUp(guest, guestName);
  const map = tallMap();
  await withStore(host, 'game', (g, bytes) => g.uploadMap(new Blob([new Uint8Array(bytes)])), [...map]);
  await pair.resize(1120, 700);
}, 240_000);

afterEach((ctx) => pair.shootFailure('room-screen', ctx.task));

afterAll(() => pair.stop());

describe('a room made through the create dialog', () => {
  it('keeps the dialog when Escape closes an open list, and opens the room at the chosen speed', async () => {
    // "Slow", far from the service's default.
    await host.evaluate(() => localStorage.setItem('kest.speed.room', '4'));
    await navigate(host, '/lobby');
    await host.getByRole('button', { name: 'Create room' }).first().click();
    const create = host.getByRole('dialog', { name: 'Create room' });
    await create.waitFor();
    await create.locator('.create__map strong', { hasText: 'Long Valley' }).waitFor();
    await create.getByLabel('Room name (optional)').fill(roomName);

    await create.getByRole('button', { name: 'Game mode' }).click();
    const list = host.getByRole('listbox', { name: 'Game mode' });
    await list.waitFor();
    await host.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await expect(create.isVisible()).resolves.toBe(true);
    expect(await create.getByLabel('Room name (optional)').inputValue()).toBe(roomName);

    await create.getByRole('button', { name: 'Create', exact: true }).click();
    await host.waitForURL(/\/rooms\/[^/]+$/);
    roomId = decodeURIComponent(new URL(host.url()).pathname.split('/').pop()!);
    await joinedAs(host, roomId);
    await waitFor('the chosen speed', () => withStore(host, 'room', (r) => r.room?.options?.game_speed === 4), 15_000);
    await side(host).locator('.options__brief', { hasText: /^Slow · / }).waitFor();
  });

  it('Escape in an open list of the room settings closes only the list', async () => {
    await host.getByRole('button', { name: 'Room settings' }).first().click();
    const settings = host.getByRole('dialog', { name: 'Room settings' });
    await settings.waitFor();
    await settings.getByRole('button', { name: /^Game speed/ }).click();
    const list = host.getByRole('listbox');
    await list.waitFor();
    await host.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await expect(settings.isVisible()).resolves.toBe(true);
    await host.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached' });
  });
});

describe('seat choices by keyboard', () => {
  it('a colour chosen with the keys keeps the focus on its control through the change', async () => {
    const colour = host.locator('.seats__row--mine').getByRole('button', { name: /^Colour · / });
    const before = await withStore(host, 'room', (r) => r.room?.slots?.find((x: { kind: string }) => x.kind === 'human')?.color ?? -1);
    await colour.focus();
    await host.keyboard.press('ArrowDown');
    await host.getByRole('listbox').waitFor();
    await host.keyboard.press('ArrowDown');
    await host.keyboard.press('Enter');
    await waitFor('the colour to change', () =>
      withStore(host, 'room', (r, was) => (r.room?.slots?.find((x: { kind: string }) => x.kind === 'human')?.color ?? -1) !== was, before),
    );
    await waitFor('the change to settle', () =>
      host.evaluate(() => !document.querySelector('.seats__row--mine [aria-busy="true"]')),
    );
    const focused = await host.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return { name: el.getAttribute('aria-label')?.split(' · ')[0], ring: getComputedStyle(el).outlineStyle };
    });
    expect(focused).toEqual({ name: 'Colour', ring: 'solid' });
    if (shots) await host.screenshot({ path: path.join(shots, 'room-seat-focus-en-1120x700.png') });
  });
});

describe('the room at 1120×700', () => {
  it('a guest joins; Start, Ready and the chat input stay in view beside a tall map, at both sizes in both languages', async () => {
    await navigate(guest, `/rooms/${encodeURIComponent(roomId)}`);
    await joinedAs(guest, roomId);
    await waitFor('the guest to have the map', () => withStore(guest, 'room', (r) => r.mapInstalled), 30_000);
    await host.locator('.seats').getByText(guestName).waitFor();
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await pair.resize(width, height);
      for (const locale of ['zh-CN', 'en'] as const) {
        for (const p of [host, guest]) {
          await language(p, locale);
          // The preview of the tall map is there, in its own proportions.
          await p.locator('.map-preview [data-start]').first().waitFor();
          await p.waitForFunction(() => document.fonts.status === 'loaded');
          const seen = {
            action: await wholeInView(side(p).locator('.room-cta__button')),
            field: await wholeInView(side(p).locator('form input[type=text]')),
            send: await wholeInView(side(p).locator('form button[type=submit]')),
          };
          expect(seen, `${width}×${height} ${locale}`).toEqual({ action: true, field: true, send: true });
        }
      }
    }
  });

  it('the seats fit without sideways scrolling: names end in "…" or show whole, the player column lines up', async () => {
    await pair.resize(1120, 700);
    for (const p of [host, guest]) {
      if ((await p.evaluate(() => document.documentElement.lang)) !== 'en') await language(p, 'en');
      const main = p.locator('.room-main');
      const wide = await main.evaluate((el) => el.scrollWidth - el.clientWidth);
      expect(wide).toBeLessThanOrEqual(0);
      const seats = p.locator('.seats__table');
      for (const name of [hostName, guestName]) {
        const fit = await textFit(seats, name);
        expect(fit.found).toBe(true);
        expect(fit.boxSeen).toBe(true);
        if (fit.cut) expect(fit.ellipsis).toBe(true);
      }
      // A name of a common length has room enough to show whole.
      expect((await textFit(seats, guestName)).cut).toBe(false);
      const columns = await seats.evaluate((table) => {
        const head = table.querySelector('thead th')!.getBoundingClientRect();
        return [...table.querySelectorAll('tbody tr')]
          .filter((tr) => tr.children.length > 2)
          .map((tr) => {
            const cell = tr.children[0]!.getBoundingClientRect();
            return [Math.round(cell.left - head.left), Math.round(cell.width - head.width)];
          });
      });
      expect(columns.length).toBeGreaterThanOrEqual(2);
      for (const c of columns) expect(c).toEqual([0, 0]);
    }
  });

  it('the long room name ends in "…" in the heading, with the room actions still in view', async () => {
    for (const p of [host, guest]) {
      const fit = await textFit(p.locator('.room-head'), roomName);
      expect(fit).toEqual({ found: true, ellipsis: true, cut: true, boxSeen: true });
      await expect(wholeInView(p.getByRole('button', { name: 'Leave room' }))).resolves.toBe(true);
    }
  });

  it('room chat: lines with their times, a message past 2048 bytes stays in the field', async () => {
    const field = side(guest).getByRole('textbox', { name: 'Type a message…' });
    await field.fill('gl hf, see you on the long valley');
    await field.press('Enter');
    const line = side(host).locator('.chat__line', { hasText: 'gl hf, see you on the long valley' });
    await line.waitFor();
    expect(await line.textContent()).toMatch(/^\[\d\d:\d\d\]/);
    expect(await field.inputValue()).toBe('');

    // 683 three-byte characters: 2049 bytes, one too many.
    const long = '好'.repeat(683);
    await field.fill(long);
    await field.press('Enter');
    await side(guest).locator('.chat__line', { hasText: 'gl hf' }).waitFor();
    expect(await field.inputValue()).toBe(long);
    await field.fill('');
  });

  it('a start held back by a not-ready spectator names the blocker', async () => {
    await side(guest).getByRole('button', { name: 'Ready', exact: true }).waitFor();
    await guest.getByRole('button', { name: 'Spectate' }).click();
    await waitFor('the guest to watch', () => withStore(host, 'room', (r) => r.spectators.length === 1));
    // Alone on a seat with an AI, so only the spectator's readiness and the AI stand in the way.
    await withStore(host, 'room', (r) => r.configureSlot(1, 'ai', 1));
    await waitFor('the AI seat', () => withStore(host, 'room', (r) => r.room?.slots?.[1]?.kind === 'ai'));
    await side(host).getByRole('button', { name: 'Start game' }).click();
    const refused = toast(host, 'Not everyone is ready');
    await refused.waitFor();
    expect(await refused.textContent()).toContain('Spectators cannot watch a game with AI players');
    await expect(withStore(host, 'room', (r) => r.room.phase)).resolves.toBe('open');
    await withStore(host, 'room', (r) => r.configureSlot(1, 'open'));
    await guest.getByRole('button', { name: 'Sit here' }).first().click();
    await waitFor('the guest seated again', () => withStore(host, 'room', (r) => r.spectators.length === 0));
  });
});

describe('invitations', () => {
  it('without friends the dialog says how to get some; with one, it closes once the invitation is sent', async () => {
    await host.getByRole('button', { name: 'Invite friends' }).click();
    const dialog = host.getByRole('dialog', { name: 'Invite friends' });
    await dialog.waitFor();
    await dialog.getByText('No friends yet').waitFor();
    // The rail has the field to add friends by; the dialog sends there instead of naming one.
    expect(await dialog.locator('input').count()).toBe(0);
    // By keyboard: from the dialog's first button to "Show friends", with its focus ring seen.
    const showFriends = dialog.getByRole('button', { name: 'Show friends' });
    for (let i = 0; i < 4 && !(await showFriends.evaluate((el) => el === document.activeElement)); i++) {
      await host.keyboard.press('Tab');
    }
    const ring = await showFriends.evaluate((el) => {
      const s = getComputedStyle(el);
      return el === document.activeElement && s.outlineStyle !== 'none' && s.outlineWidth !== '0px';
    });
    expect(ring).toBe(true);
    await host.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await host.locator('aside.rail').waitFor();
    if (shots) await host.screenshot({ path: path.join(shots, 'room-rail-open-1120x700-en.png') });
    await host.getByRole('button', { name: 'Hide friends' }).click();
    await host.locator('aside.rail').waitFor({ state: 'detached' });

    // Friends through the service, as the rail would make them; the guest leaves the room first.
    await guest.getByRole('button', { name: 'Leave room' }).click();
    await guest.waitForURL(/\/lobby/);
    const guestId = await withStore(guest, 'session', (s) => s.userId);
    await withStore(host, 'social', (s, id) => s.addById(id), guestId);
    const hostId = await withStore(host, 'session', (s) => s.userId);
    await waitFor('the request to arrive', () => withStore(guest, 'social', (s, id) => s.load().then(() => s.incoming.some((f: { user?: { id?: string } }) => f.user?.id === id)), hostId));
    await withStore(guest, 'social', (s, id) => s.addById(id), hostId);
    await waitFor('the friend online', () =>
      withStore(host, 'social', (s, id) => s.load().then(() => s.presence[id] && s.presence[id] !== 'offline'), guestId),
    );

    await host.getByRole('button', { name: 'Invite friends' }).click();
    await dialog.waitFor();
    const invite = dialog.getByRole('button', { name: `Invite to room · ${guestName}` });
    if (shots) await host.screenshot({ path: path.join(shots, 'invite-friend-1120x700-en.png') });
    await invite.click();
    await toast(host, 'Invitation sent').waitFor();
    await dialog.waitFor({ state: 'detached' });
  });
});

describe('the lobby at 1120×700', () => {
  it('the room\'s long name and long host name end in "…"', async () => {
    await navigate(guest, '/lobby');
    const row = guest.locator('[data-room]').filter({ hasText: hostName });
    await row.waitFor({ timeout: 30_000 });
    for (const text of [roomName, hostName]) {
      const fit = await textFit(row, text);
      expect(fit.found).toBe(true);
      expect(fit.boxSeen).toBe(true);
      expect(fit.cut && !fit.ellipsis).toBe(false);
    }
    // The room's name is too long for its row at this size.
    expect((await textFit(row, roomName)).cut).toBe(true);
  });
});

describe.runIf(!!shots)('looks', () => {
  it('room, lobby, invite and create dialogs in both languages at both sizes', async () => {
    await navigate(guest, `/rooms/${encodeURIComponent(roomId)}`);
    await joinedAs(guest, roomId);
    for (const text of ['ready when you are', 'a long line to see how the chat wraps its text when a message is longer than one line of the panel']) {
      const field = side(guest).getByRole('textbox', { name: 'Type a message…' });
      await field.fill(text);
      await field.press('Enter');
      await side(host).locator('.chat__line', { hasText: text }).waitFor();
    }
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await pair.resize(width, height);
      for (const locale of ['zh-CN', 'en'] as const) {
        for (const p of [host, guest]) await language(p, locale);
        await host.waitForFunction(() => document.fonts.status === 'loaded');
        const size = `${width}x${height}-${locale}`;
        await host.screenshot({ path: path.join(shots!, `room-host-${size}.png`) });
        await guest.screenshot({ path: path.join(shots!, `room-guest-${size}.png`) });

        await host.locator('.room-head__actions .btn').first().click();
        await host.getByRole('dialog').waitFor();
        await host.screenshot({ path: path.join(shots!, `invite-${size}.png`) });
        await host.keyboard.press('Escape');
        await host.getByRole('dialog').waitFor({ state: 'detached' });

        await host.getByRole('button', { name: /^(Room settings|房间设置)$/ }).first().click();
        const settings = host.getByRole('dialog');
        await settings.waitFor();
        await settings.locator('.app-select').nth(1).click();
        await host.getByRole('listbox').waitFor();
        await host.screenshot({ path: path.join(shots!, `room-settings-open-list-${size}.png`) });
        await host.keyboard.press('Escape');
        await host.keyboard.press('Escape');
        await settings.waitFor({ state: 'detached' });
      }
    }
    await navigate(guest, '/lobby');
    await navigate(host, '/lobby');
    for (const [width, height] of [
      [1280, 800],
      [1120, 700],
    ] as const) {
      await pair.resize(width, height);
      for (const locale of ['zh-CN', 'en'] as const) {
        for (const p of [host, guest]) await language(p, locale);
        await guest.locator('[data-room]').first().waitFor();
        await guest.screenshot({ path: path.join(shots!, `lobby-${width}x${height}-${locale}.png`) });
        // The host's own map gives the dialog its game mode list.
        await host.locator('.rooms__tools .btn--primary').click();
        const create = host.getByRole('dialog');
        await create.waitFor();
        await create.locator('.create__map strong').waitFor();
        await create.locator('.app-select').first().click();
        await host.getByRole('listbox').waitFor();
        await host.screenshot({ path: path.join(shots!, `create-open-list-${width}x${height}-${locale}.png`) });
        await host.keyboard.press('Escape');
        await host.keyboard.press('Escape');
        await create.waitFor({ state: 'detached' });
      }
    }
  }, 300_000);
});
