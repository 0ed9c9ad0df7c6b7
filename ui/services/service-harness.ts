// Starts the built local game service on its own port with memory storage, and signs in page
// stores against it, each user with its own pinia as if on its own machine. Shared by the
// tests that run several signed-in stores side by side.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { createPinia, setActivePinia } from 'pinia';
import { afterAll, beforeAll, expect, vi } from 'vitest';
import { WebSocket } from 'ws';
import { setLocale } from './catalogue';
import { fakeGameSession } from '../game/fake-adapter';
import { useNodeStore, useSessionStore } from './session';

const SERVICE = resolve(__dirname, '../../service');
const BIN = join(SERVICE, 'bin/kestrel-service');

/** A free loopback port, for a service that must know its address before it starts. */
export function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => done(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

/** Answers once the started service says it listens; fails when it exits or stays silent first. */
function listening(child: ChildProcess): Promise<void> {
  return new Promise((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`the service did not start:\n${out}`)), 15_000);
    const read = (chunk: Buffer) => {
      out += chunk.toString();
      if (/listening on http/.test(out)) {
        clearTimeout(timer);
        done();
      }
    };
    child.stdout!.on('data', read);
    child.stderr!.on('data', read);
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`the service exited with ${code}:\n${out}`));
    });
  });
}

/** One node of the built service, answered once it listens. */
export async function startNode(args: string[]): Promise<ChildProcess> {
  const child = spawn(BIN, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  await listening(child);
  return child;
}

export function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (k) => items.get(k) ?? null,
    key: (i) => [...items.keys()][i] ?? null,
    removeItem: (k) => void items.delete(k),
    setItem: (k, v) => void items.set(k, String(v)),
  };
}

export interface RunningService {
  url: string;
  stop(): Promise<void>;
}

// Official map records can only be written by an operator, so a service that needs them runs
// from its built modules with the records put into storage before it listens.
const SEEDED = `
const [entry, port, env, maps] = JSON.parse(process.argv[1]);
const { startService } = await import(entry);
const service = await startService({ db: null, nodes: [{ name: 'a', port }], serverKey: 'kestrel-dev-01',
  passwordCost: 10, env, matchmakerMs: 100, log: () => {} });
service.groups[0].runtime.nk('a').storageWrite(maps.map((value) => ({ collection: 'maps', key: value.sha256,
  userId: '00000000-0000-0000-0000-000000000000', value })));
console.log('listening on http');
`;

export interface ServiceSetup {
  /** The module's runtime environment. */
  env?: Record<string, string>;
  /** Official map records to hold from the start. */
  maps?: Record<string, unknown>[];
}

/** Starts the service and stubs the globals the page's stores expect in a browser. */
export async function startService(prefix: string, setup: ServiceSetup = {}): Promise<RunningService> {
  const env = setup.env ?? {};
  const entry = join(SERVICE, 'dist/src/host/service.js');
  if (!existsSync(join(SERVICE, 'dist/src/main.js')) || !existsSync(entry)) {
    throw new Error('service/dist is missing or old: run `npm run build` in service/');
  }
  const folder = mkdtempSync(join(tmpdir(), prefix));
  const port = await freePort();
  const config = join(folder, 'service.json');
  writeFileSync(config, JSON.stringify({ server_key: 'kestrel-dev-01', password_cost: 10, env }));
  const child: ChildProcess = setup.maps
    ? spawn(process.execPath, ['--input-type=module', '-e', SEEDED, JSON.stringify([pathToFileURL(entry).href, port, env, setup.maps])], {
        stdio: ['ignore', 'pipe', 'pipe'],
      })
    : spawn(BIN, ['--memory', '--config', config, '--node', `a=${port}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  await listening(child);
  vi.stubGlobal('WebSocket', WebSocket);
  vi.stubGlobal('localStorage', memoryStorage());
  vi.stubGlobal('sessionStorage', memoryStorage());
  // Each store stands for its own machine: no window channel between them.
  vi.stubGlobal('BroadcastChannel', undefined);
  setLocale('en');
  return {
    url: `http://127.0.0.1:${port}`,
    async stop() {
      vi.unstubAllGlobals();
      if (child.exitCode === null) {
        await new Promise<void>((done) => {
          child.once('exit', () => done());
          child.kill('SIGKILL');
        });
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

/**
 * Registers `name` in a fresh pinia and waits until online. The pinia stays active, so the
 * caller's next `useXStore()` calls belong to this user.
 */
export async function registerOnline(url: string, name: string): Promise<ReturnType<typeof useSessionStore>> {
  setActivePinia(createPinia());
  useNodeStore().use({ name: 'a', url });
  const session = useSessionStore();
  await session.register(`${name}@example.com`, name, 'password1');
  await vi.waitFor(() => expect(session.status).toBe('online'), { timeout: 5000 });
  return session;
}

export const eventually = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 20 });

export interface PageSetup<S extends object> extends ServiceSetup {
  /** The name prefix of the service's scratch folder. */
  prefix: string;
  /** The build each user's game store reports (a real store on a fake engine); without one, no game session. */
  build?: string;
  /** Each user's stores, made in the user's own pinia; those with `dispose` are disposed in this order. */
  stores: () => S;
}

export type PageUser<S extends object> = S & { name: string; session: ReturnType<typeof useSessionStore> };

export interface ServicePage<S extends object> {
  /** Every user's game store logs here, so every user's launches and uploads land here in turn. */
  readonly launched: string[];
  readonly uploads: string[];
  /** Registers `name` online in a pinia of its own, with the stores the test asked for. */
  signedIn(name: string): Promise<PageUser<S>>;
}

/**
 * The set-up of a file of page-store tests against the real service: starts it before the file's
 * tests, gives each user signed in its stores, and disposes them and stops the service after.
 */
export function servicePage<S extends object>(setup: PageSetup<S>): ServicePage<S> {
  let service: RunningService | undefined;
  const made: { stores: S; session: ReturnType<typeof useSessionStore> }[] = [];
  const page: ServicePage<S> = {
    launched: [],
    uploads: [],
    async signedIn(name) {
      if (!service) throw new Error('the service is not running');
      const session = await registerOnline(service.url, name);
      if (setup.build !== undefined) {
        const { game } = await fakeGameSession({ build: setup.build });
        vi.spyOn(game, 'launch').mockImplementation(async (id) => void page.launched.push(id));
        vi.spyOn(game, 'uploadReplay').mockImplementation(async (id) => void page.uploads.push(id));
      }
      const stores = setup.stores();
      made.push({ stores, session });
      return { ...stores, name, session };
    },
  };

  beforeAll(async () => {
    service = await startService(setup.prefix, setup);
  }, 30_000);

  afterAll(async () => {
    for (const { stores, session } of made) {
      for (const store of Object.values(stores) as { dispose?: () => void }[]) store.dispose?.();
      session.dispose();
    }
    await service?.stop();
  });

  return page;
}
