// Failover in the real launcher: two service nodes in their own processes on one database file
// (so both serve the same accounts); when the node in use stops, the page reconnects, and from
// the fourth attempt on moves to the other node with the same session.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, waitFor } from '../harness/launcher';
import { servicePort } from '../harness/ports';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';

let display: Display;
let folder: string;
let box: Sandbox;
let launcher: Launcher | undefined;
const nodes = new Map<string, LocalService>();

beforeAll(async () => {
  display = await startDisplay();
  folder = mkdtempSync(path.join(tmpdir(), 'kest-failover-'));
  const ports = { a: servicePort(0), b: servicePort(1) };
  const config = {
    // Both processes must sign tokens alike.
    token_secret: 'failover-e2e-secret-0123456789',
    nodes: Object.entries(ports).map(([name, port]) => ({ name, url: `http://127.0.0.1:${port}` })),
  };
  const db = path.join(folder, 'kestrel.sqlite');
  // One after the other, so only one of them creates the database.
  for (const [name, port] of Object.entries(ports)) {
    const node = new LocalService({ nodes: [`${name}=${port}`], db, config });
    await node.start();
    nodes.set(name, node);
  }
  box = new Sandbox({ gameFiles: true });
});

afterAll(async () => {
  await launcher?.stop();
  for (const node of nodes.values()) await node.stop();
  box?.remove();
  if (folder) rmSync(folder, { recursive: true, force: true });
  await display?.stop();
});

describe('failover between two nodes', () => {
  it('moves the page to the other node with the same session when its node stops', async () => {
    launcher = await Launcher.start(box, display);
    const page = launcher.page!;
    await page.waitForSelector('.app-main');
    await waitFor('the stores', () => withStore(page, 'node', () => true).catch(() => false));
    await withStore(page, 'session', (s) => s.guest());
    await waitFor('the connection', () => withStore(page, 'session', (s) => s.status === 'online'), 30_000);
    const before = await withStore(page, 'node', (n) => ({ node: n.node as string, names: n.nodes.map((x: { name: string }) => x.name) }));
    expect(before.names).toEqual(['a', 'b']);
    const user = await withStore(page, 'session', (s) => s.userId as string);
    const other = before.node === 'a' ? 'b' : 'a';

    await nodes.get(before.node)!.stop();
    await waitFor('reconnecting', () => withStore(page, 'session', (s) => s.status !== 'online'), 10_000);
    // Back-off of up to 1, 2, 4 and 8 s before the fourth attempt goes to the other node; a
    // loaded machine (another file's launchers beside this one) adds its own delays to each try.
    await waitFor('online again', () => withStore(page, 'session', (s) => s.status === 'online'), 90_000);
    expect(await withStore(page, 'node', (n) => n.node)).toBe(other);
    expect(await withStore(page, 'session', (s) => s.userId)).toBe(user);
    expect(await page.evaluate(() => sessionStorage.getItem('kest.node'))).toBe(other);
    // The same session answers calls on the other node.
    await withStore(page, 'session', (s) => s.refreshAccount());
    expect(await withStore(page, 'session', (s) => s.account?.user?.id)).toBe(user);
  }, 180_000);
});
