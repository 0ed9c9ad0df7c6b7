import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox } from '../harness/launcher';
import { serviceBase } from '../harness/ports';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';

let display: Display;
let box: Sandbox;
let service: LocalService;
let launcher: Launcher | null = null;

beforeAll(async () => {
  display = await startDisplay();
});

afterAll(async () => {
  await display?.stop();
});

beforeEach(async () => {
  box = new Sandbox({ gameFiles: true });
  service = new LocalService({ db: path.join(box.root, 'service.sqlite') });
  await service.start();
});

afterEach(async () => {
  await launcher?.stop();
  launcher = null;
  await service.stop();
  box.remove();
});

async function open(): Promise<Page> {
  launcher = await Launcher.start(box, display);
  const page = launcher.page!;
  await page.waitForSelector('.app-main');
  return page;
}

let serial = 0;
function newUser() {
  serial += 1;
  const name = `pilot${Date.now().toString(36)}${serial}`;
  return { email: `${name}@example.com`, name, password: 'correct-horse-1' };
}

async function register(page: Page, user: ReturnType<typeof newUser>): Promise<void> {
  await page.getByRole('link', { name: 'Sign up' }).click();
  await page.getByLabel('Email').fill(user.email);
  await page.getByLabel('Username').fill(user.name);
  await page.getByLabel('Password', { exact: true }).fill(user.password);
  await page.getByLabel('Confirm password').fill(user.password);
  await page.getByRole('button', { name: 'Sign up' }).click();
}

async function online(page: Page): Promise<void> {
  await page.waitForSelector('.shell__name');
  await page.waitForFunction(() => document.querySelector('.banner') === null);
}

// The lobby is the play screen now, and the account tab has no sign-out button yet: sign out
// through the session store, as that button will.
async function signOut(page: Page): Promise<void> {
  await withStore(page, 'session', (session) => session.signOut());
  await page.goto('kestrel://app/login');
}

describe('signing in against the local service', () => {
  it('registers, keeps the session over a reload, and signs out', async () => {
    const page = await open();
    await page.waitForURL(/\/login$/);
    const user = newUser();
    await register(page, user);
    await page.waitForURL(/\/lobby$/);
    await online(page);
    expect(await page.textContent('.shell__name')).toBe(user.name);
    expect(await page.title()).toBe('Lobby · KESTREL');

    await page.reload();
    await page.waitForURL(/\/lobby$/);
    await online(page);
    expect(await page.textContent('.shell__name')).toBe(user.name);

    await signOut(page);
    await page.waitForURL(/\/login$/);
    expect(await page.evaluate(() => localStorage.getItem('kest.session'))).toBeNull();
  });

  it('shows the wrong-password message and clears it on typing', async () => {
    const page = await open();
    const user = newUser();
    await register(page, user);
    await online(page);
    await signOut(page);

    await page.getByLabel('Username / email').fill(user.email);
    await page.getByLabel('Password', { exact: true }).fill('not-the-password');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    const error = page.locator('.form-error');
    await error.waitFor();
    expect(await error.textContent()).toContain('Wrong username/email or password');

    await page.getByLabel('Username / email').fill(user.name);
    await error.waitFor({ state: 'detached' });
    await page.getByLabel('Password', { exact: true }).fill(user.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.waitForURL(/\/lobby$/);
  });

  it('plays as a guest', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'Play as guest' }).click();
    await page.waitForURL(/\/lobby$/);
    await online(page);
    expect(await page.textContent('.shell__name')).toMatch(/\S/);
  });

  it('sends a signed-out player from /maps to the sign-in and back after it', async () => {
    const page = await open();
    const user = newUser();
    await register(page, user);
    await online(page);
    await signOut(page);
    await page.waitForURL(/\/login$/);

    await page.goto('kestrel://app/maps');
    await page.waitForURL(/\/login\?next=(%2F|\/)maps$/);
    await page.getByLabel('Username / email').fill(user.name);
    await page.getByLabel('Password', { exact: true }).fill(user.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.waitForURL(/\/maps$/);
    // The map library itself, not a stand-in, is what the sign-in led back to.
    await page.locator('.library .library__title').waitFor();
  });

  it('restores the session while the service is down and comes online when it returns', async () => {
    const page = await open();
    await register(page, newUser());
    await online(page);

    await service.stop();
    await page.reload();
    await page.waitForURL(/\/lobby$/);
    const banner = page.locator('.banner');
    await banner.waitFor();
    await page.waitForFunction(
      () => document.querySelector('.banner')?.textContent?.includes('reconnecting') ?? false,
    );

    await service.start();
    await banner.waitFor({ state: 'detached', timeout: 30_000 });
    await online(page);
  });

  it('signs out with a notice when the account signs out everywhere from elsewhere', async () => {
    const page = await open();
    const user = newUser();
    await register(page, user);
    await online(page);

    // Another device of the same account: sign in over HTTP, then sign out everywhere.
    const base = serviceBase();
    const auth = await fetch(`${base}/v2/account/authenticate/email?create=false`, {
      method: 'POST',
      headers: {
        Authorization: `Basic ${Buffer.from('kestrel-dev-01:').toString('base64')}`,
        'Content-Type': 'application/json',
      },
      body: JSON.stringify({ email: user.email, password: user.password }),
    });
    const { token } = (await auth.json()) as { token: string };
    const out = await fetch(`${base}/v2/rpc/account.logout_all`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify('{}'),
    });
    expect(out.status).toBe(200);

    await page.waitForURL(/\/login\?next=(%2F|\/)lobby$/, { timeout: 15_000 });
    const notice = page.locator('.toast', { hasText: 'signed out here' });
    await notice.waitFor();
    expect(await page.evaluate(() => localStorage.getItem('kest.session'))).toBeNull();
    expect(await page.locator('.banner').count()).toBe(0);
  });
});
