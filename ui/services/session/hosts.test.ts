// @vitest-environment node
// The session store against a real game service: our Node host by default, or a Nakama stack
// with KEST_TEST_TARGET=nakama KEST_NAKAMA_URL=http://127.0.0.1:7450 (its session.single_socket
// on, as our host's one socket per user). The two hosts answer refusals and end sessions
// differently; the page must read both alike.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomUUID } from 'node:crypto';
import { createPinia, setActivePinia } from 'pinia';
import { Client, type Notification } from '@heroiclabs/nakama-js';
import { WebSocket } from 'ws';
import { setClientFactory } from '../endpoint';
import { errorKey } from '../errors';
import { useNodeStore, useSessionStore } from './index';
import { freePort, memoryStorage, startNode } from '../service-harness';

const SERVICE = resolve(__dirname, '../../../service');
const SERVER_KEY = 'kestrel-dev-01';
const onNakama = process.env.KEST_TEST_TARGET === 'nakama';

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
      // A loaded stack may take a while to close the replaced socket.
      await vi.waitFor(() => expect(store.status).toBe('replaced'), { timeout: 20_000 });
      expect(store.signedIn).toBe(true);
      expect(store.endedBy).toBe('');
      // The other device's socket stays the one in use: this launch did not take it back.
      await socket.rpc('lobby.watch', '{"watch":false}');
      expect(store.socket).toBeNull();
    } finally {
      socket.disconnect(false);
    }
  }, 30_000);

  it('signs in by user name as well as by e-mail', async () => {
    const user = newUser();
    const first = launch();
    await first.register(user.email, user.name, user.password);
    first.signOut();
    const byName = launch();
    await byName.signIn(user.name, user.password, false);
    expect(byName.signedIn).toBe(true);
    await vi.waitFor(() => expect(byName.account?.user?.username).toBe(user.name), { timeout: 10_000 });
  }, 30_000);

  it('a player who was offline gets the invitation sent meanwhile once, and not again at the next launch', async () => {
    const device = otherDevice();
    const host = newUser();
    const guest = newUser();
    const hostSession = await device.authenticateEmail(host.email, host.password, true, host.name);
    const guestSession = await device.authenticateEmail(guest.email, guest.password, true, guest.name);
    await device.addFriends(guestSession, [hostSession.user_id!]);
    await device.addFriends(hostSession, [guestSession.user_id!]);
    const room = `${randomUUID()}.`;
    await device.rpc(hostSession, 'room.invite', { user_id: guestSession.user_id!, room_id: room });

    const got: Notification[] = [];
    const store = launch();
    store.on<Notification>('notification', (n) => got.push(n));
    await store.signIn(guest.email, guest.password, true);
    const invites = () => got.filter((n) => n.code === 100);
    await vi.waitFor(() => expect(invites()).toHaveLength(1), { timeout: 10_000 });
    expect(invites()[0]!.content).toMatchObject({ room_id: room, from: host.name });
    // The host's acceptance was kept too; it comes the same way.
    await vi.waitFor(() => expect(got.some((n) => n.code === -3)).toBe(true), { timeout: 10_000 });
    // A second open in this launch hands nothing over again.
    useNodeStore().nodes = [{ name: 'target', url }];
    await store.switchNode('target');
    expect(store.status).toBe('online');
    const before = got.length;
    store.signOut();

    const later = launch();
    const again: Notification[] = [];
    later.on<Notification>('notification', (n) => again.push(n));
    await later.signIn(guest.email, guest.password, true);
    await vi.waitFor(() => expect(later.status).toBe('online'), { timeout: 10_000 });
    // A live notice sent now still arrives; it arriving first means the kept ones had their turn.
    await device.rpc(hostSession, 'room.invite', { user_id: guestSession.user_id!, room_id: room });
    await vi.waitFor(() => expect(again.filter((n) => n.code === 100)).toHaveLength(1), { timeout: 10_000 });
    expect(got).toHaveLength(before);
    expect(again.map((n) => n.code)).toEqual([100]);
  }, 40_000);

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
