import { spawn, execFile, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium, type Browser, type Page } from 'playwright-core';
import type { Display } from './display';
import { stopProcess } from './display';
import { launcherServicePort } from './ports';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const launcherPath =
  process.env.KEST_LAUNCHER ?? path.join(repoRoot, 'build/host/kestrel-launcher');

/** An isolated user: HOME, XDG folders and TMPDIR inside one temporary folder. */
export class Sandbox {
  readonly root = mkdtempSync(path.join(tmpdir(), 'kest-e2e-'));
  readonly home = this.dir('home');
  readonly config = this.dir('config');
  readonly data = this.dir('data');
  readonly cache = this.dir('cache');
  readonly runtime = this.dir('runtime', 0o700);
  readonly tmp = this.dir('tmp');

  /**
   * With `gameFiles`, the user has already chosen a complete game folder, so the launcher opens on
   * its screens instead of the first-run setup.
   */
  /** The game folder `gameFiles` makes: a stand-in of the retail folder the launcher is pointed at. */
  readonly gameFolder = path.join(this.home, 'Games', "Yuri's Revenge");

  constructor(opts: { gameFiles?: boolean } = {}) {
    if (opts.gameFiles) {
      const game = this.gameFolder;
      mkdirSync(game, { recursive: true });
      writeFileSync(path.join(game, 'ra2md.mix'), '');
      const folder = path.join(this.config, 'com.kestrel.launcher');
      mkdirSync(folder, { recursive: true });
      writeFileSync(path.join(folder, 'launcher.json'), JSON.stringify({ executable: null, retail: game }));
    }
  }

  private dir(name: string, mode?: number): string {
    const dir = path.join(this.root, name);
    mkdirSync(dir, { recursive: true });
    if (mode !== undefined) chmodSync(dir, mode);
    return dir;
  }

  env(display: Display): NodeJS.ProcessEnv {
    return {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      DISPLAY: display.name,
      HOME: this.home,
      XDG_CONFIG_HOME: this.config,
      XDG_DATA_HOME: this.data,
      XDG_CACHE_HOME: this.cache,
      XDG_RUNTIME_DIR: this.runtime,
      TMPDIR: this.tmp,
      QT_QPA_PLATFORM: 'xcb',
      // Qt's own drawing of each page frame without OpenGL: under Xvfb OpenGL is Mesa's software
      // rasteriser, which costs a waiting launcher two to three times the CPU per frame and starves
      // the other launcher on two busy cores.
      QT_QUICK_BACKEND: 'software',
      KEST_SERVICE_PORT: String(launcherServicePort()),
      // Dev builds serve a page folder of another checkout when told (a page change without a rebuild).
      ...(process.env.KEST_PAGE_DIR ? { KEST_PAGE_DIR: process.env.KEST_PAGE_DIR } : {}),
    };
  }

  remove(): void {
    rmSync(this.root, { recursive: true, force: true });
  }
}

async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => resolve(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

export async function waitFor<T>(
  what: string,
  probe: () => Promise<T | undefined | null | false> | T | undefined | null | false,
  timeoutMs = 20_000,
  stepMs = 100,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let lastError: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${String(lastError)}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export interface LaunchOptions {
  args?: string[];
  env?: NodeJS.ProcessEnv;
  /** Connect Playwright to the page (needs remote debugging). Default true. */
  connect?: boolean;
  /** The launcher to run, when not the build's (an installed package's, say). */
  program?: string;
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** One launcher process under test. */
export class Launcher {
  output = '';
  browser?: Browser;
  page?: Page;
  readonly exited: Promise<Exit>;

  private constructor(
    readonly child: ChildProcess,
    readonly port: number,
  ) {
    child.stdout?.on('data', (d: Buffer) => (this.output += d.toString()));
    child.stderr?.on('data', (d: Buffer) => (this.output += d.toString()));
    this.exited = new Promise((resolve) =>
      child.once('exit', (code, signal) => resolve({ code, signal })),
    );
  }

  static async start(sandbox: Sandbox, display: Display, opts: LaunchOptions = {}): Promise<Launcher> {
    const port = await freePort();
    const child = spawn(opts.program ?? launcherPath, opts.args ?? [], {
      env: {
        ...sandbox.env(display),
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
        ...opts.env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const launcher = new Launcher(child, port);
    if (opts.connect !== false) await launcher.connect();
    return launcher;
  }

  get running(): boolean {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async connect(): Promise<Page> {
    const url = `http://127.0.0.1:${this.port}`;
    await waitFor('remote debugging', async () => {
      if (!this.running) throw new Error(`launcher exited early:\n${this.output}`);
      const res = await fetch(`${url}/json/version`);
      return res.ok;
    });
    this.browser = await chromium.connectOverCDP(url, { noDefaults: true });
    const page = await waitFor('the page', () => this.browser!.contexts()[0]?.pages()[0]);
    // Poll on a timer: a window started hidden runs no animation frames. A second launcher's first
    // load on two busy cores can take over half a minute.
    await page.waitForFunction(() => document.readyState === 'complete', undefined, { polling: 100, timeout: 60_000 });
    await quietPage(page);
    this.page = page;
    return page;
  }

  /** Calls a host command through the page's bridge; resolves with {ok, value} or {error}. */
  async invoke(name: string, args: unknown = {}): Promise<{ value?: unknown; error?: string }> {
    return this.page!.evaluate(
      async ([n, a]) => {
        try {
          return { value: await window.kestrelHost!.invoke(n as string, a as Record<string, unknown>) };
        } catch (e) {
          return { error: String(e) };
        }
      },
      [name, args] as const,
    );
  }

  async waitForExit(timeoutMs = 15_000): Promise<Exit> {
    const timeout = new Promise<never>((_, reject) =>
      setTimeout(() => reject(new Error(`launcher still running after ${timeoutMs} ms`)), timeoutMs),
    );
    return Promise.race([this.exited, timeout]);
  }

  async stop(): Promise<void> {
    await this.browser?.close().catch(() => {});
    await stopProcess(this.child);
  }
}

/**
 * Keeps a page under test from drawing frames nobody looks at: every frame is composited in
 * software, and a page that draws all the time (a spinner takes 65–98 % of a core) starves the
 * other launcher. The page is asked for reduced motion (its spinners and pulses stand still), and
 * waitForFunction polls on a timer unless told otherwise, instead of on animation frames, which a
 * hidden window never runs.
 */
async function quietPage(page: Page): Promise<void> {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const waitForFunction = page.waitForFunction.bind(page) as (...args: unknown[]) => unknown;
  const polled = (fn: unknown, arg?: unknown, options: { polling?: number | 'raf'; timeout?: number } = {}) =>
    waitForFunction(fn, arg, { polling: 100, ...options });
  page.waitForFunction = polled as Page['waitForFunction'];
}

/** X window ids of visible top-level windows titled exactly "KESTREL". */
export async function visibleMainWindows(display: Display): Promise<string[]> {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^KESTREL$'], {
      env: { ...process.env, DISPLAY: display.name },
    });
    return stdout.split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/**
 * Asks the window manager to close the main window, as its close button would. By the window's id:
 * a scan of every window by title dies with X's BadWindow when another window vanishes meanwhile,
 * so a failed ask is made again while the window is still there.
 */
export async function closeMainWindow(display: Display): Promise<void> {
  const env = { ...process.env, DISPLAY: display.name };
  await waitFor('the window manager to take the close', async () => {
    const [id] = await visibleMainWindows(display);
    if (!id) throw new Error('no visible main window');
    await run('wmctrl', ['-i', '-c', id], { env });
    return true;
  });
}

/** Position and size of the visible main window, as the X server sees it. */
export async function mainWindowGeometry(display: Display): Promise<{ x: number; y: number; width: number; height: number }> {
  const [id] = await visibleMainWindows(display);
  if (!id) throw new Error('no visible main window');
  const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', id], {
    env: { ...process.env, DISPLAY: display.name },
  });
  const value = (key: string) => Number(new RegExp(`^${key}=(-?\\d+)`, 'm').exec(stdout)?.[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

declare global {
  interface Window {
    kestrelHost?: {
      invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
      listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
    };
  }
}

/** Size of the visible main window, as the X server sees it. */
export async function mainWindowSize(display: Display): Promise<{ width: number; height: number }> {
  const [id] = await visibleMainWindows(display);
  if (!id) throw new Error('no visible main window');
  const { stdout } = await run('xdotool', ['getwindowgeometry', '--shell', id], {
    env: { ...process.env, DISPLAY: display.name },
  });
  const value = (key: string) => Number(new RegExp(`^${key}=(\\d+)`, 'm').exec(stdout)?.[1]);
  return { width: value('WIDTH'), height: value('HEIGHT') };
}

/** Resizes the visible main window through the X server. */
export async function resizeMainWindow(display: Display, width: number, height: number) {
  const [id] = await visibleMainWindows(display);
  if (!id) throw new Error('no visible main window');
  await run('xdotool', ['windowsize', '--sync', id, String(width), String(height)], {
    env: { ...process.env, DISPLAY: display.name },
  });
}
