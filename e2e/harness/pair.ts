// Two launchers, each with its own home folder, against one local game service: how the room,
// game-files and result tests play. Whatever started is stopped, even after a failed start.
import path from 'node:path';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from './display';
import { Launcher, Sandbox, visibleMainWindows } from './launcher';
import { gameService, type GameService } from './service';
import { withStore, xdotool } from './stores';

export interface PairOptions {
  /** The service's extra environment (e.g. no starter pool). */
  serviceEnv?: Record<string, string>;
  hostEnv?: Record<string, string>;
  guestEnv?: Record<string, string>;
  /** Runs once both home folders exist, before anything starts in them. */
  prepare?: (hostBox: Sandbox, guestBox: Sandbox) => void;
}

/** The engine stand-in's exit code and play time, as a launcher's environment. */
export function engineDouble(exitCode: string, ms = 1500): Record<string, string> {
  return { KESTREL_DOUBLE_EXIT_CODE: exitCode, KESTREL_DOUBLE_DURATION_MS: String(ms) };
}

export class LauncherPair {
  display!: Display;
  service!: GameService;
  hostBox!: Sandbox;
  guestBox!: Sandbox;
  hostL!: Launcher;
  guestL!: Launcher;
  host!: Page;
  guest!: Page;

  /** Both launchers up on the first screen, in English. */
  async start(options: PairOptions = {}): Promise<this> {
    this.display = await startDisplay({ wm: true });
    this.hostBox = new Sandbox({ gameFiles: true });
    this.guestBox = new Sandbox({ gameFiles: true });
    options.prepare?.(this.hostBox, this.guestBox);
    this.service = gameService({ db: path.join(this.hostBox.root, 'service.sqlite'), env: options.serviceEnv });
    await this.service.start();
    this.hostL = await Launcher.start(this.hostBox, this.display, { env: options.hostEnv });
    this.guestL = await Launcher.start(this.guestBox, this.display, { env: options.guestEnv });
    this.host = this.hostL.page!;
    this.guest = this.guestL.page!;
    for (const p of [this.host, this.guest]) {
      p.on('pageerror', (e) => console.log('[pageerror]', e.message));
      await p.waitForSelector('.app-main');
      await p.evaluate(() => localStorage.setItem('kest.locale', 'en'));
    }
    return this;
  }

  async stop(): Promise<void> {
    await this.hostL?.stop();
    await this.guestL?.stop();
    await this.service?.stop();
    this.hostBox?.remove();
    this.guestBox?.remove();
    await this.display?.stop();
  }

  /** Both launchers' windows at one size (the launcher's own helper takes only the first). */
  async resize(width: number, height: number): Promise<void> {
    for (const id of await visibleMainWindows(this.display)) {
      await xdotool(this.display, 'windowsize', '--sync', id, String(width), String(height));
    }
    for (const p of [this.host, this.guest]) await p.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
  }

  /** Both windows as they were when a test failed, under /tmp/<prefix>-fail-<test>-<who>.png. */
  async shootFailure(prefix: string, task: { name: string; result?: { state?: string } }): Promise<void> {
    if (task.result?.state !== 'fail') return;
    const name = task.name.replace(/\W+/g, '-').slice(0, 40);
    for (const [who, p] of [['host', this.host], ['guest', this.guest]] as const) {
      // A window already gone has nothing to show; the failure itself is what the run reports.
      await p?.screenshot({ path: `/tmp/${prefix}-fail-${name}-${who}.png` }).catch(() => undefined);
    }
  }
}

/** Fills the open sign-up form for `name` and sends it; the player lands in the lobby. */
export async function fillSignUp(page: Page, name: string): Promise<void> {
  await page.getByLabel('Email').fill(`${name}@example.com`);
  await page.getByLabel('Username').fill(name);
  await page.getByLabel('Password', { exact: true }).fill('correct-horse-1');
  await page.getByLabel('Confirm password').fill('correct-horse-1');
  await page.getByRole('button', { name: 'Sign up' }).click();
  await page.waitForURL(/\/lobby$/);
}

/** Registers a new player through the sign-up screen; by default waits for the realtime socket too. */
export async function signUp(page: Page, name: string, { socket = true } = {}): Promise<void> {
  await page.goto('kestrel://app/register');
  await fillSignUp(page, name);
  if (socket) await withStore(page, 'session', (s) => s.requireSocket().then(() => true));
}
