// Friends between two launchers (own HOMEs, own displays) on one local service: a friend request
// accepted, presence with rooms, a direct chat with unread badges on the other side, and a room
// invitation sent from the rail and accepted on the other launcher. Then the rail, the direct and
// lobby chats and the result panel at both window sizes in both languages; with KEST_SHOTS set to
// a folder, screenshots are saved there.
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, resizeMainWindow } from '../harness/launcher';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';
import { seriousViolations } from '../harness/axe';

const shots = process.env.KEST_SHOTS;

interface Player {
  display: Display;
  box: Sandbox;
  launcher: Launcher;
  page: Page;
  name: string;
}

let service: LocalService;
let ann: Player;
let bob: Player;
let roomId = '';

async function go(p: Player, url: string, locale = 'en'): Promise<void> {
  await p.page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await p.page.goto(`kestrel://app${url}`);
  await p.page.waitForSelector('.start');
  await p.page.waitForFunction(() => document.fonts.status === 'loaded');
}

async function start(): Promise<Player> {
  const display = await startDisplay({ wm: true });
  const box = new Sandbox({ gameFiles: true });
  const launcher = await Launcher.start(box, display);
  const player: Player = { display, box, launcher, page: launcher.page!, name: '' };
  await go(player, '/login');
  await player.page.locator('button', { hasText: 'Play as guest' }).or(player.page.locator('.hint--guest + button')).first().click();
  await player.page.waitForURL(/\/lobby$/);
  await player.page.locator('.rail').waitFor();
  player.name = await withStore(player.page, 'session', (s) => s.username as string);
  return player;
}

async function stop(p: Player | undefined): Promise<void> {
  if (!p) return;
  await p.launcher.stop();
  p.box.remove();
  await p.display.stop();
}

beforeAll(async () => {
  // The screens below load the page afresh for each language and size, and each load joins the
  // chats, the friends' statuses and the room again: more than the ten joins at once and thirty a
  // minute one user may make, once the launchers answer fast. The service suite's abuse tests
  // hold that limit; here it only has to stay out of the way.
  service = new LocalService({ config: { limits: { joinBurst: 100, joinsPerMinute: 600 } } });
  await service.start();
  ann = await start();
  bob = await start();
}, 120_000);

afterAll(async () => {
  await stop(ann);
  await stop(bob);
  await service?.stop();
});

/**
 * Moves within the page through its router, as a link would. Reloading instead would join the
 * chat channels again each time, and the service limits how often one user may join.
 */
function navigate(page: Page, to: Record<string, unknown>): Promise<unknown> {
  return page.evaluate((where) => {
    type App = { config: { globalProperties: { $router: { push(to: unknown): Promise<unknown> } } } };
    const app = (document.querySelector('#app') as unknown as { __vue_app__: App }).__vue_app__;
    return app.config.globalProperties.$router.push(where).then(() => undefined);
  }, to);
}

const rail = (p: Player) => p.page.locator('aside.rail');
/** The row of a mutual friend in the rail. */
const row = (p: Player, name: string): Locator => rail(p).locator('.rail__friend', { hasText: name });

describe('two friends', () => {
  it('become friends through a request accepted on the other launcher, and see each other online', async () => {
    expect(ann.name).not.toBe('');
    expect(ann.name).not.toBe(bob.name);
    const field = rail(ann).getByRole('textbox', { name: 'Add friend' });
    await field.fill(bob.name);
    await field.press('Enter');
    await ann.page.getByText('Friend request sent').first().waitFor();
    await rail(ann).locator('.rail__row', { hasText: bob.name }).waitFor();
    expect(await field.inputValue()).toBe('');

    const request = rail(bob).locator('.rail__row', { hasText: ann.name });
    await rail(bob).getByRole('heading', { name: 'Friend requests' }).waitFor();
    await request.getByRole('button', { name: 'Accept', exact: true }).click();

    await row(ann, bob.name).waitFor();
    await row(bob, ann.name).waitFor();
    await expect.poll(() => row(ann, bob.name).getAttribute('data-presence'), { timeout: 15_000 }).toBe('online');
    await expect.poll(() => row(bob, ann.name).getAttribute('data-presence'), { timeout: 15_000 }).toBe('online');
    expect(await row(ann, bob.name).locator('.rail__presence').textContent()).toBe('Online');
    expect(await rail(ann).getByRole('tab').first().textContent()).toContain('Friends · 1');
  });

  it('chat directly: messages sent while the chat is closed show as unread on the other side', async () => {
    await row(ann, bob.name).locator('.rail__open').click();
    const annChat = rail(ann).locator('.chat');
    await annChat.getByRole('textbox', { name: 'Write a message…' }).fill('hello from ann');
    await annChat.getByRole('textbox', { name: 'Write a message…' }).press('Enter');
    await annChat.locator('.chat__text', { hasText: 'hello from ann' }).waitFor();
    await annChat.getByRole('textbox', { name: 'Write a message…' }).fill('are you there?');
    await annChat.getByRole('button', { name: 'Send', exact: true }).click();
    await annChat.locator('.chat__text', { hasText: 'are you there?' }).waitFor();

    const badge = row(bob, ann.name).locator('.rail__badge');
    await expect.poll(() => badge.textContent(), { timeout: 15_000 }).toBe('2');
    expect(await rail(bob).getByRole('tab').first().locator('.rail__badge').textContent()).toBe('2');

    await row(bob, ann.name).locator('.rail__open').click();
    const bobChat = rail(bob).locator('.chat');
    await bobChat.locator('.chat__text', { hasText: 'are you there?' }).waitFor();
    expect(await bobChat.locator('.chat__text').allTextContents()).toEqual(['hello from ann', 'are you there?']);
    expect(await rail(bob).locator('.rail__badge').count()).toBe(0);

    // A reply into the chat Ann has open counts nothing there.
    await bobChat.getByRole('textbox', { name: 'Write a message…' }).fill('here!');
    await bobChat.getByRole('textbox', { name: 'Write a message…' }).press('Enter');
    await annChat.locator('.chat__text', { hasText: 'here!' }).waitFor();
    expect(await rail(ann).locator('.rail__badge').count()).toBe(0);

    await rail(ann).getByRole('button', { name: 'Back', exact: true }).click();
    await rail(bob).getByRole('button', { name: 'Back', exact: true }).click();
    await row(ann, bob.name).waitFor();
  });

  it('invite from the rail into a room; the friend sees the room and joins from the invitation', async () => {
    const build = await withStore(ann.page, 'game', (g) => g.build as string);
    roomId = await withStore(
      ann.page,
      'session',
      async (s, b) => {
        const answer = await s.rpc('room.create', {
          name: 'Evening',
          mode: 'normal',
          game_mode: 1,
          password: '',
          map_sha256: 'ab'.repeat(32),
          capacity: 4,
          build: b,
        });
        return answer.room_id as string;
      },
      build,
    );
    await withStore(ann.page, 'room', (r, id) => r.join(id), roomId);

    // Bob sees Ann in a room, with a way to join it.
    await expect.poll(() => row(bob, ann.name).getAttribute('data-presence'), { timeout: 35_000 }).toBe('room');
    await row(bob, ann.name).getByRole('button', { name: 'Join', exact: true }).waitFor();

    const invite = row(ann, bob.name).getByRole('button', { name: 'Invite', exact: true });
    await invite.click();
    await ann.page.getByText('Invitation sent').first().waitFor();
    const invited = row(ann, bob.name).getByRole('button', { name: 'Invited', exact: true });
    await invited.waitFor();
    expect(await invited.isDisabled()).toBe(true);

    const invitation = rail(bob).locator('.rail__invite');
    await invitation.waitFor({ timeout: 15_000 });
    if (shots) {
      await bob.page.screenshot({ path: path.join(shots, 'friends-invitation-en.png') });
      await ann.page.screenshot({ path: path.join(shots, 'friends-invited-en.png') });
    }
    expect(await invitation.textContent()).toContain(`${ann.name} invited you to Evening`);
    await invitation.getByRole('button', { name: 'Join', exact: true }).click();
    await bob.page.waitForURL((u) => u.pathname === `/rooms/${roomId}`);
    expect(await bob.page.locator('.rail__invite').count()).toBe(0);
    // Beside the room the rail folds into a strip.
    await bob.page.getByRole('button', { name: 'Show friends', exact: true }).waitFor();
  });

  it('talk in the lobby chat', async () => {
    await go(bob, '/lobby');
    await rail(bob).getByRole('tab', { name: 'Lobby chat' }).click();
    await rail(ann).getByRole('tab', { name: 'Lobby chat' }).click();
    const field = rail(bob).getByRole('textbox', { name: 'Message the lobby…' });
    await field.fill('gl hf everyone');
    await field.press('Enter');
    const line = rail(ann).locator('.chat__line', { hasText: 'gl hf everyone' });
    await line.waitFor({ timeout: 15_000 });
    // Another user's name opens their player card.
    await line.getByRole('button', { name: `${bob.name}:` }).click();
    await ann.page.getByRole('dialog', { name: bob.name }).waitFor();
    await ann.page.keyboard.press('Escape');
    await rail(ann).getByRole('tab').first().click();
    await rail(bob).getByRole('tab').first().click();
  });
});

const FINISHED = {
  game_id: 'e2e-game-1',
  status: 'finished',
  map_name: 'Frost Bite',
  map_sha256: 'ab'.repeat(32),
  queue: '1v1',
  started_at: '2026-01-01T10:00:00Z',
  finished_at: '2026-01-01T10:14:05Z',
  rating_delta: 14.6,
  has_replay: true,
  players: [] as { user_id: string; name: string; result?: { outcome: string }; spectator?: boolean }[],
};

describe('screens', () => {
  for (const [width, height] of [
    [1280, 800],
    [1120, 700],
  ] as const) {
    for (const locale of ['zh-CN', 'en']) {
      it(`fit at ${width}×${height} in ${locale}`, async () => {
        try {
          await screens(width, height, locale);
        } catch (failure) {
          if (shots) await ann.page.screenshot({ path: path.join(shots, `friends-failed-${width}x${height}-${locale}.png`) });
          throw failure;
        }
      });
    }
  }
});

async function screens(width: number, height: number, locale: string): Promise<void> {
  const page = ann.page;
  const shoot = (name: string) =>
    shots ? page.screenshot({ path: path.join(shots, `friends-${name}-${width}x${height}-${locale}.png`) }) : null;
  await resizeMainWindow(ann.display, width, height);
  await page.waitForFunction((w) => window.innerWidth === w, width);
  await go(ann, '/lobby', locale);
  await row(ann, bob.name).waitFor();
  const fits = () =>
    page.evaluate(() => {
      const r = document.querySelector('aside.rail')!.getBoundingClientRect();
      return r.right <= window.innerWidth && r.bottom <= window.innerHeight && document.documentElement.scrollWidth <= window.innerWidth;
    });
  expect(await fits()).toBe(true);
  await shoot('rail');
  expect(await seriousViolations(page, 'aside.rail')).toEqual([]);

  // The '/friends' route opens the rail on a chat.
  const bobId = await withStore(bob.page, 'session', (s) => s.userId as string);
  await navigate(page, { name: 'friends', query: { chat: bobId } });
  await rail(ann).locator('.chat__text', { hasText: 'here!' }).waitFor();
  expect(await fits()).toBe(true);
  await shoot('chat');
  expect(await seriousViolations(page, 'aside.rail')).toEqual([]);
  await rail(ann).locator('.rail__chat-head button').click();

  await rail(ann).getByRole('tab').nth(1).click();
  await rail(ann).locator('.chat').waitFor();
  await expect.poll(() => withStore(page, 'lobby', (l) => l.channel !== null), { timeout: 15_000 }).toBe(true);
  await withStore(bob.page, 'lobby', (l, text) => l.sendChat(text), `${locale} · gl hf`);
  await rail(ann).locator('.chat__text', { hasText: `${locale} · gl hf` }).waitFor({ timeout: 15_000 });
  await shoot('lobby-chat');
  await rail(ann).getByRole('tab').nth(0).click();

  // Beside the room the rail folds into a strip; the '/friends' route from there unfolds it.
  // Joined again if the reload into this locale left the room behind (rejoining after a reload is
  // the room screen's own test).
  if ((await withStore(page, 'room', (r) => r.roomId as string)) !== roomId) await withStore(page, 'room', (r, id) => r.join(id), roomId);
  await navigate(page, { name: 'room', params: { id: roomId } });
  const strip = page.getByRole('button', { name: locale === 'en' ? 'Show friends' : '展开好友栏', exact: true });
  if (await rail(ann).count()) await rail(ann).locator('.rail__fold').click();
  await strip.waitFor();
  await navigate(page, { name: 'friends' });
  await rail(ann).waitFor();
  expect(new URL(page.url()).pathname).toBe(`/rooms/${roomId}`);
  expect(await fits()).toBe(true);
  await shoot('beside-room');
  await rail(ann).locator('.rail__fold').click();
  await strip.waitFor();
  await strip.click();
  await rail(ann).waitFor();
  await rail(ann).locator('.rail__fold').click();

  const annId = await withStore(ann.page, 'session', (s) => s.userId as string);
  const record = {
    ...FINISHED,
    players: [
      { user_id: annId, name: ann.name, result: { outcome: 'win' } },
      { user_id: bobId, name: bob.name, result: { outcome: 'loss' } },
    ],
  };
  await withStore(page, 'lastGame', (g, r) => {
    g.started(r.game_id);
    g.result = r;
  }, record);
  const panel = page.locator('.result');
  await panel.waitFor();
  const heading = locale === 'en' ? 'Win' : null;
  if (heading) expect(await panel.getByRole('heading').textContent()).toContain(heading);
  expect(await panel.locator('.result__delta').textContent()).toBe('+15');
  const box = (await panel.locator('.result__card').boundingBox())!;
  expect(box.y + box.height).toBeLessThanOrEqual(height);
  await shoot('result');
  expect(await seriousViolations(page, '.result')).toEqual([]);
  // Keyboard alone: the heading takes the focus, Tab reaches the first button.
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement?.classList.contains('btn--primary'))).toBe(true);
  await shoot('result-focus');
  await page.keyboard.press('Enter');
  await panel.waitFor({ state: 'detached' });
  // "Search again" hands the queue to the play screen, which starts the search at once.
  await page.waitForURL(/\/lobby/);
  await expect.poll(() => withStore(page, 'matchmaking', (m) => (m.ticket ? (m.queue as string) : '')), { timeout: 15_000 }).toBe('1v1');
  await withStore(page, 'matchmaking', (m) => m.cancel());
  await expect.poll(() => withStore(page, 'matchmaking', (m) => m.ticket as string)).toBe('');
}
