// @vitest-environment node
// The session store against a real game service: our Node host by default, or a Nakama stack
// with KEST_TEST_TARGET=nakama KEST_NAKAMA_URL=http://127.0.0.1:7450 (its session.single_socket
// on, as our host's one socket per user). The two hosts answer refusals and end sessions
// differently; the page must read both alike.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomUUID } from 'node:crypto';
import { createPinia, setActivePinia } from 'pinia';
import { Client } from '@heroiclabs/nakama-js';
import { WebSocket } from 'ws';
import { setClientFactory } from '../endpoint';
import { errorKey } from '../errors';
import { useNodeStore, useSessionStore } from './index';

const SERVICE = resolve(__dirname, '../../../service');
const SERVER_KEY = 'kestrel-dev-01';
const onNakama = process.env.KEST_TEST_TARGET === 'nakama';

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => done(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

function startNode(args: string[]): Promise<ChildProcess> {
  const child = spawn(join(SERVICE, 'bin/kestrel-service'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`the service did not start:\n${out}`)), 15_000);
    const read = (chunk: Buffer) => {
      out += chunk.toString();
      if (/listening on http/.test(out)) {
        clearTimeout(timer);
        done(child);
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

function memoryStorage(): Storage {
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

let url = '';
let folder = '';
let service: ChildProcess | undefined;
const stores: { dispose(): void }[] = [];

beforeAll(async () => {
  if (onNakama) {
    url = process.env.KEST_NAKAMA_URL ?? 'http://127.0.0.1:7450';
    return;
  }
  if (!existsSync(join(SERVICE, 'dist/src/main.js'))) {
    throw new Error('service/dist is missing: run `npm run build` in service/');
  }
  folder = mkdtempSync(join(tmpdir(), 'kest-hosts-'));
  const port = await freePort();
  url = `http://127.0.0.1:${port}`;
  const config = join(folder, 'service.json');
  writeFileSync(config, JSON.stringify({ server_key: SERVER_KEY, password_cost: 10 }));
  service = await startNode(['--memory', '--config', config, '--node', `main=${port}`]);
}, 40_000);

afterAll(async () => {
  if (service && service.exitCode === null && service.signalCode === null) {
    await new Promise<void>((done) => {
      service!.once('exit', () => done());
      service!.kill('SIGKILL');
    });
  }
  if (folder) rmSync(folder, { recursive: true, force: true });
});

afterEach(() => {
  for (const s of stores.splice(0)) s.dispose();
  setClientFactory();
  vi.unstubAllGlobals();
});

/** A session store of a fresh launch, on the service under test. */
function launch() {
  vi.stubGlobal('WebSocket', WebSocket);
  vi.stubGlobal('sessionStorage', memoryStorage());
  vi.stubGlobal('localStorage', memoryStorage());
  setClientFactory((e) => new Client(e.serverKey, e.host, e.port, e.ssl, 10_000, false));
  setActivePinia(createPinia());
  useNodeStore().use({ name: 'target', url });
  const store = useSessionStore();
  stores.push(store);
  return store;
}

function newUser() {
  const name = `p${randomUUID().replace(/-/g, '').slice(0, 12)}`;
  return { email: `${name}@example.com`, name, password: 'correct-horse-1' };
}

/** The client another device of the same user would have. */
function otherDevice(): Client {
  const u = new URL(url);
  return new Client(SERVER_KEY, u.hostname, u.port || '80', u.protocol === 'https:', 10_000, false);
}

describe(`the session on ${onNakama ? 'Nakama' : 'our Node host'}`, () => {
  it('signing out everywhere from another device ends this sign-in as revoked, without reconnecting', async () => {
    const user = newUser();
    const store = launch();
    await store.register(user.email, user.name, user.password);
    await vi.waitFor(() => expect(store.status).toBe('online'), { timeout: 10_000 });

    const other = otherDevice();
    const elsewhere = await other.authenticateEmail(user.email, user.password, false);
    // Nakama ends only the tokens issued in a second before the one it signs everybody out in.
    const issued = Math.floor(Date.now() / 1000);
    await vi.waitFor(() => expect(Math.floor(Date.now() / 1000)).toBeGreaterThan(issued), { timeout: 3000 });
    await other.rpc(elsewhere, 'account.logout_all', {});

    await vi.waitFor(() => expect(store.signedIn).toBe(false), { timeout: 10_000 });
    expect(store.endedBy).toBe('session_revoked');
    expect(store.status).toBe('offline');
    // The ended session is refused for good: the notice was not a passing failure.
    const failure = await other.getAccount(elsewhere).catch((f: unknown) => f);
    expect(await errorKey(failure)).toBe('unauthorized');
  }, 30_000);

  it('a socket of another device takes the connection: replaced, still signed in, no reconnecting', async () => {
    const user = newUser();
    const store = launch();
    await store.register(user.email, user.name, user.password);
    await vi.waitFor(() => expect(store.status).toBe('online'), { timeout: 10_000 });

    const other = otherDevice();
    const elsewhere = await other.authenticateEmail(user.email, user.password, false);
    const socket = other.createSocket(false, false);
    try {
      await socket.connect(elsewhere, true);
      await vi.waitFor(() => expect(store.status).toBe('replaced'), { timeout: 10_000 });
      expect(store.signedIn).toBe(true);
      expect(store.endedBy).toBe('');
      // The other device's socket stays the one in use: this launch did not take it back.
      await socket.rpc('lobby.watch', '{"watch":false}');
      expect(store.socket).toBeNull();
    } finally {
      socket.disconnect(false);
    }
  }, 30_000);

  it('reads the keys of refusals: a wrong current password, a taken name, an unknown account', async () => {
    const user = newUser();
    const store = launch();
    await store.register(user.email, user.name, user.password);
    await expect(store.changePassword('not-the-password', 'password-2', 'password-2')).rejects.toThrow(
      'wrong_current_password',
    );
    expect(store.signedIn).toBe(true);
    store.signOut();

    const taken = launch();
    const again = newUser();
    const refusal = await taken.register(again.email, user.name, again.password).catch((f: unknown) => f);
    expect(await errorKey(refusal)).toBe('name_unavailable');

    const unknown = await taken.signIn(again.email, again.password, true).catch((f: unknown) => f);
    expect(await errorKey(unknown)).toBe('invalid_credentials');
    expect(taken.signedIn).toBe(false);
  }, 30_000);
});
