// @vitest-environment node
// Failover against two real local game service nodes: one process per node on a shared
// database file, so that stopping one node leaves the other serving the same accounts.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { Client } from '@heroiclabs/nakama-js';
import { WebSocket } from 'ws';
import { setClientFactory } from '../endpoint';
import { settings } from '../settings';
import { NODE_KEY, PREFERRED_NODE_KEY, useNodeStore, useSessionStore } from './index';
import { freePort, startNode } from '../service-harness';

const SERVICE = resolve(__dirname, '../../../service');
const SERVER_KEY = 'kestrel-dev-01';

function stopNode(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once('exit', () => done());
    child.kill('SIGKILL');
  });
}

/** Per-launch storage, which Node lacks. */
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

describe('failover between two real nodes', () => {
  let folder = '';
  let nodeA: ChildProcess | undefined;
  let nodeB: ChildProcess | undefined;
  let urlA = '';
  let urlB = '';

  beforeAll(async () => {
    if (!existsSync(join(SERVICE, 'dist/src/main.js'))) {
      throw new Error('service/dist is missing: run `npm run build` in service/');
    }
    folder = mkdtempSync(join(tmpdir(), 'kest-failover-'));
    const [portA, portB] = [await freePort(), await freePort()];
    urlA = `http://127.0.0.1:${portA}`;
    urlB = `http://127.0.0.1:${portB}`;
    const config = join(folder, 'service.json');
    writeFileSync(
      config,
      JSON.stringify({
        server_key: SERVER_KEY,
        // Both processes must sign tokens alike.
        token_secret: 'failover-test-secret-0123456789',
        password_cost: 10,
        nodes: [
          { name: 'a', url: urlA },
          { name: 'b', url: urlB },
        ],
      }),
    );
    const db = join(folder, 'kestrel.sqlite');
    // One after the other, so only one of them creates the database.
    nodeA = await startNode(['--db', db, '--config', config, '--node', `a=${portA}`]);
    nodeB = await startNode(['--db', db, '--config', config, '--node', `b=${portB}`]);
  }, 40_000);

  afterAll(async () => {
    await Promise.all([stopNode(nodeA), stopNode(nodeB)]);
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('moves the connection to node b on the fourth reconnect attempt after node a stops', async () => {
    vi.stubGlobal('WebSocket', WebSocket);
    vi.stubGlobal('sessionStorage', memoryStorage());
    vi.stubGlobal('localStorage', memoryStorage());
    // The shortest jitter: back-off delays of 0.5, 1, 2 and 4 s.
    vi.spyOn(Math, 'random').mockReturnValue(0);
    // Start on node a: the fastest-node choice could as well land on b.
    sessionStorage.setItem(NODE_KEY, 'a');
    const nodesUrl = settings.nodesUrl;
    settings.nodesUrl = `${urlA}/nodes.json`;

    // The real client, noting where each socket is opened.
    const sockets: string[] = [];
    setClientFactory((e) => {
      const c = new Client(e.serverKey, e.host, e.port, e.ssl, 10_000, false);
      const create = c.createSocket.bind(c);
      c.createSocket = (...args) => {
        sockets.push(e.port);
        return create(...args);
      };
      return c;
    });

    setActivePinia(createPinia());
    const store = useSessionStore();
    const nodes = useNodeStore();
    try {
      await store.pickNode();
      expect(nodes.node).toBe('a');
      expect(nodes.nodes.map((n) => n.name)).toEqual(['a', 'b']);

      await store.register('failover@example.com', 'failover', 'password1');
      await vi.waitFor(() => expect(store.status).toBe('online'), { timeout: 5000 });
      const user = store.userId;
      expect(user).not.toBe('');

      await stopNode(nodeA);
      await vi.waitFor(() => expect(store.status).toBe('reconnecting'), { timeout: 5000 });
      await vi.waitFor(() => expect(store.status).toBe('online'), { timeout: 20_000 });

      const [portA, portB] = [new URL(urlA).port, new URL(urlB).port];
      // The first socket and three reconnect attempts on a, then the fourth attempt on b.
      expect(sockets).toEqual([portA, portA, portA, portA, portB]);
      expect(nodes.node).toBe('b');
      expect(store.userId).toBe(user);
      expect(store.socket).not.toBeNull();
      expect(sessionStorage.getItem(NODE_KEY)).toBe('b');
      expect(localStorage.getItem(PREFERRED_NODE_KEY)).toBeNull();
      // The same session serves calls on b.
      await store.refreshAccount();
      expect(store.account?.user?.id).toBe(user);
    } finally {
      store.dispose();
      settings.nodesUrl = nodesUrl;
      setClientFactory();
      vi.restoreAllMocks();
      vi.unstubAllGlobals();
    }
  }, 40_000);
});
