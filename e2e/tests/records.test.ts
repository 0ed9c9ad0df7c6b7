// The map library, stats, leaderboard and replays screens in the real launcher, against the local
// service and the engine double. Two ranked games are played first by two players speaking the
// service's own protocol (HTTP and the realtime socket), the launcher's user winning both and
// keeping a replay of the second; the launcher then signs in as that user. With KEST_SHOTS set
// to a folder, every screen is saved there in both languages at both window sizes.
import { spawn, execFile, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { gzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { WebSocket } from 'ws';
import { startDisplay, stopProcess, type Display } from '../harness/display';
import { Launcher, Sandbox, repoRoot, resizeMainWindow, visibleMainWindows, waitFor } from '../harness/launcher';
import { servicePort } from '../harness/ports';
import { withStore } from '../harness/stores';

const run = promisify(execFile);
const shots = process.env.KEST_SHOTS;
// This worker's own service port; the launcher is pointed at the same one.
const PORT = servicePort();
const BASE = `http://127.0.0.1:${PORT}`;
// The dev and test services' runtime http key: operator calls.
const HTTP_KEY = 'kestrel-http-dev-01';
const SERVER_KEY = 'kestrel-dev-01';
const PASSWORD = 'password1';
const BUILD = 'kest-e2e';

// Map files in the engine's INI form; names in UTF-8 as the service reads them.
function mapFile(name: string, modes: string, waypoints: Record<number, number>): Buffer {
  const lines = ['[Basic]', `Name=${name}`, `GameModes=${modes}`, '[Map]', 'Size=0,0,60,50', 'Theater=TEMPERATE', '[Waypoints]'];
  for (const [k, v] of Object.entries(waypoints)) lines.push(`${k}=${v}`);
  return Buffer.from(lines.join('\r\n') + '\r\n', 'utf8');
}
const sha256 = (b: Buffer) => createHash('sha256').update(b).digest('hex');

// Waypoints as the engine writes them, Y × 1000 + X, inside the playable diamond.
const DESERT = mapFile('沙漠风暴 Desert Storm', 'standard', { 0: 45045, 1: 40060, 2: 60040 });
const ISLANDS = mapFile('Twin Islands', 'teamgame,standard', { 0: 40060, 1: 60040 });
// The ranked pool's map: uploaded by a player, then made official by the operator.
const RING = mapFile('Ring Official', 'standard', { 0: 40060, 1: 60040 });
const RING_SHA = sha256(RING);
const REPLAY_JSON = '{"scenario":"ring.map","frames":[1,2,3]}';

// ---- the service, started from its built modules ----

const SERVICE_SCRIPT = `
const [entry, port, env] = JSON.parse(process.argv[2]);
const { startService } = await import(entry);
const service = await startService({ db: null, nodes: [{ name: 'local', port }], serverKey: '${SERVER_KEY}',
  passwordCost: 10, env, matchmakerMs: 100, log: (...a) => console.error(...a) });
console.log('ready');
process.on('SIGTERM', () => service.close().then(() => process.exit(0)));
`;

let output = '';
let scriptDir = '';

async function startService(): Promise<ChildProcess> {
  const busy = await fetch(`${BASE}/healthcheck`).then(
    () => true,
    () => false,
  );
  if (busy) throw new Error(`something already answers on ${BASE}; stop it first`);
  const entry = path.join(repoRoot, 'service/dist/src/host/service.js');
  if (!existsSync(entry)) throw new Error('service/dist is missing: run `make build-service`');
  // Ring is the only official map (no starter pool): both ranked games are played on it.
  const env = { KEST_BOARD_MIN_GAMES: '2', KEST_MATCH_ACCEPT_MS: '20000', KEST_STARTER_POOL: '0' };
  // A file rather than --eval: the service's module worker inherits the process's flags.
  scriptDir = mkdtempSync(path.join(tmpdir(), 'kest-service-'));
  const script = path.join(scriptDir, 'seeded.mjs');
  writeFileSync(script, SERVICE_SCRIPT);
  const child = spawn(process.execPath, [script, JSON.stringify([pathToFileURL(entry).href, PORT, env])], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout?.on('data', (d: Buffer) => (output += d.toString()));
  child.stderr?.on('data', (d: Buffer) => (output += d.toString()));
  await waitFor('the service', async () => {
    if (child.exitCode !== null) throw new Error(`service exited:\n${output}`);
    return fetch(`${BASE}/healthcheck`).then(
      (r) => r.ok,
      () => false,
    );
  });
  return child;
}

// ---- two players over the service's HTTP API and realtime socket ----

interface Player {
  name: string;
  email: string;
  id: string;
  token: string;
}

async function register(name: string): Promise<Player> {
  const email = `${name.toLowerCase()}@example.com`;
  const res = await fetch(`${BASE}/v2/account/authenticate/email?create=true&username=${name}`, {
    method: 'POST',
    headers: { Authorization: `Basic ${Buffer.from(`${SERVER_KEY}:`).toString('base64')}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password: PASSWORD }),
  });
  if (!res.ok) throw new Error(`register ${name}: ${res.status} ${await res.text()}`);
  const { token } = (await res.json()) as { token: string };
  const claims = JSON.parse(Buffer.from(token.split('.')[1]!, 'base64url').toString()) as { uid: string };
  return { name, email, id: claims.uid, token };
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Json = any;

async function rpc(p: Player, id: string, body: object = {}): Promise<Json> {
  const res = await fetch(`${BASE}/v2/rpc/${id}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${p.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(JSON.stringify(body)),
  });
  if (!res.ok) throw new Error(`${id}: ${res.status} ${await res.text()}\n${output.slice(-3000)}`);
  const { payload } = (await res.json()) as { payload?: string };
  return payload ? JSON.parse(payload) : {};
}

/** The ranked pool's map: the player uploads it, the operator (http key) makes it official. */
async function officialRing(p: Player): Promise<void> {
  const done = await rpc(p, 'map.begin', { sha256: RING_SHA, byte_length: RING.length, name: '' });
  const last = done.status === 'ready' ? done : await rpc(p, 'map.chunk', { sha256: RING_SHA, offset: 0, data: RING.toString('base64url') });
  if (last.status !== 'ready') throw new Error(`the ring map did not upload: ${JSON.stringify(last)}`);
  const res = await fetch(`${BASE}/v2/rpc/admin.map.publish?http_key=${HTTP_KEY}&unwrap`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sha256: RING_SHA, state: 'official' }),
  });
  if (!res.ok) throw new Error(`publishing the ring map: ${res.status} ${await res.text()}`);
}

/** A realtime socket that keeps everything it received. */
class Inbox {
  private readonly items: Json[] = [];
  private waiters: (() => void)[] = [];
  private cid = 0;
  private constructor(private readonly ws: WebSocket) {
    ws.on('message', (data) => {
      this.items.push(JSON.parse(data.toString()));
      for (const w of this.waiters.splice(0)) w();
    });
  }

  static async open(p: Player): Promise<Inbox> {
    const ws = new WebSocket(`ws://127.0.0.1:${PORT}/ws?lang=en&status=true&token=${p.token}`);
    await new Promise((ok, fail) => {
      ws.once('open', ok);
      ws.once('error', fail);
    });
    return new Inbox(ws);
  }

  send(message: object): void {
    this.ws.send(JSON.stringify({ cid: String(++this.cid), ...message }));
  }

  /** The first message not taken yet that `test` accepts. */
  async take(test: (m: Json) => boolean, what: string): Promise<Json> {
    const deadline = Date.now() + 15_000;
    for (;;) {
      const at = this.items.findIndex(test);
      if (at >= 0) return this.items.splice(at, 1)[0];
      if (Date.now() > deadline) throw new Error(`no ${what}; had ${JSON.stringify(this.items).slice(0, 2000)}`);
      await new Promise<void>((r) => {
        this.waiters.push(r);
        setTimeout(r, 250);
      });
    }
  }

  /** Room data of op `op` (a state, when `test` is given, that passes it). */
  async op(matchId: string, op: number, test: (s: Json) => boolean = () => true): Promise<Json> {
    const m = await this.take((m) => {
      const d = m.match_data;
      if (!d || d.match_id !== matchId || Number(d.op_code) !== op) return false;
      return test(JSON.parse(Buffer.from(d.data ?? '', 'base64').toString() || '{}'));
    }, `op ${op}`);
    return JSON.parse(Buffer.from(m.match_data.data ?? '', 'base64').toString() || '{}');
  }

  data(matchId: string, op: number, body: object): void {
    this.send({ match_data_send: { match_id: matchId, op_code: String(op), data: Buffer.from(JSON.stringify(body)).toString('base64') } });
  }

  close(): void {
    this.ws.close();
  }
}

/** A ranked 1v1 between the two, settled with `winner` winning; answers the game id. */
async function rankedGame(players: Player[], inboxes: Inbox[], winner: number): Promise<string> {
  for (const i of inboxes) {
    i.send({
      matchmaker_add: { min_count: 2, max_count: 2, query: '*', string_properties: { queue: '1v1', build: BUILD }, numeric_properties: { rating: 1500 } },
    });
  }
  const matched = await Promise.all(inboxes.map((i) => i.take((m) => !!m.matchmaker_matched, 'match')));
  const id = matched[0].matchmaker_matched.match_id as string;
  for (const i of inboxes) i.send({ match_join: { match_id: id, metadata: { build: BUILD, password: '' } } });
  const state = await inboxes[0]!.op(id, 100, (s) => s.members?.length === 2);
  const host = players.findIndex((p) => p.id === state.host_id);
  const guest = 1 - host;
  // Both have the map and are ready: the ranked room starts by itself.
  for (const i of inboxes) i.data(id, 5, { sha256: RING_SHA, status: 'installed' });
  const seen = await inboxes[host]!.op(id, 100, (s) => Object.keys(s.map_status ?? {}).length === 2);
  for (const i of inboxes) i.data(id, 4, { ready: true, revision: seen.revision, build: BUILD, map_sha256: RING_SHA });
  const gameId = (await inboxes[guest]!.op(id, 105)).game_id as string;
  for (const n of [0, 1]) {
    const spawned = await rpc(players[n]!, 'game.spawn', { game_id: gameId, offline: true });
    const ini = spawned.spawn_ini as string;
    const res = await fetch(`${relayKey(ini, 'ServiceUrl')}/v1/commands`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${relayKey(ini, 'Token')}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ request_id: `r${n}`, operation: 'finish', payload: { match_id: gameId, result: n === winner ? 'won' : 'lost' } }),
    });
    expect(res.status).toBe(200);
  }
  await inboxes[guest]!.op(id, 106);
  for (const i of inboxes) i.send({ match_leave: { match_id: id } });
  return gameId;
}

/** A key of the spawn text's [Relay] section, read the way the page reads it. */
function relayKey(ini: string, key: string): string {
  const section = ini.split(/\n(?=\[)/).find((piece) => piece.startsWith('[Relay]')) ?? '';
  const line = section.split('\n').find((l) => l.startsWith(`${key}=`));
  return line ? line.slice(key.length + 1).trim() : '';
}

// ---- the launcher ----

let display: Display;
let box: Sandbox;
let service: ChildProcess;
let launcher: Launcher;
let page: Page;
let me: Player;
let rival: Player;
let games: string[] = [];

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: display.name } });
  return stdout.trim();
}

async function go(url: string, locale = 'en'): Promise<void> {
  await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await page.goto(`kestrel://app${url}`);
  await page.waitForSelector('.shell__page');
  await page.waitForFunction(() => document.fonts.status === 'loaded');
}

async function shoot(name: string): Promise<void> {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

beforeAll(async () => {
  service = await startService();
  me = await register('Falcon');
  rival = await register('Osprey');
  await officialRing(rival);
  const inboxes = await Promise.all([me, rival].map((p) => Inbox.open(p)));
  games = [await rankedGame([me, rival], inboxes, 0), await rankedGame([me, rival], inboxes, 0)];
  for (const i of inboxes) i.close();
  const replay = gzipSync(Buffer.from(REPLAY_JSON), { level: 9 });
  await rpc(me, 'replay.upload', { game_id: games[1], data: replay.toString('base64url') });

  display = await startDisplay({ wm: true });
  box = new Sandbox({ gameFiles: true });
  launcher = await Launcher.start(box, display, { env: { KESTREL_DOUBLE_DURATION_MS: '1500' } });
  page = launcher.page!;
  await page.waitForSelector('.app-main');
  await page.evaluate(() => localStorage.setItem('kest.locale', 'en'));
  await withStore(page, 'session', (s, a) => s.signIn(a.email, a.password, true), { email: me.email, password: PASSWORD });
}, 120_000);

afterAll(async () => {
  await launcher?.stop();
  if (service) await stopProcess(service);
  if (scriptDir) rmSync(scriptDir, { recursive: true, force: true });
  box?.remove();
  await display?.stop();
});

describe('map library', () => {
  it('uploads two maps with the button and opens each among my maps, newest first', async () => {
    await go('/maps');
    const files = [
      ['desert.map', DESERT],
      ['islands.yrm', ISLANDS],
    ] as const;
    for (const [name, bytes] of files) {
      const file = path.join(box.root, name);
      writeFileSync(file, bytes);
      await page.setInputFiles('.library input[type=file]', file);
      const dialog = page.locator('[role=dialog]');
      await dialog.waitFor();
      expect(await dialog.locator('h2').textContent()).toContain(name === 'desert.map' ? '沙漠风暴' : 'Twin Islands');
      await dialog.locator('button[aria-label="Close"]').click();
      await dialog.waitFor({ state: 'detached' });
    }
    expect(await page.locator('.scope.on').textContent()).toContain('My maps');
    expect(await page.locator('.map-card__name').allTextContents()).toEqual(['Twin Islands', '沙漠风暴 Desert Storm']);
    // Installed here as well, by digest.
    for (const bytes of [DESERT, ISLANDS]) expect(await launcher.invoke('kest_has_map', { sha256: sha256(bytes) })).toEqual({ value: true });
  });

  it("reads a dropped file through the host and refuses one that is not a map", async () => {
    // The host's drop event cannot be made under Xvfb; the page's path from a dropped path on is.
    const good = path.join(box.root, 'dropped.MAP');
    const bad = path.join(box.root, 'notes.ini');
    writeFileSync(good, ISLANDS);
    writeFileSync(bad, 'x');
    const read = await withStore(page, 'game', async (g, paths) => {
      const out: string[] = [];
      for (const p of paths) {
        try {
          const blob = await g.readDroppedMap(p);
          const answer = await g.uploadMap(blob);
          out.push(`${blob.size} ${answer.status}`);
        } catch (e) {
          out.push(String((e as Error).message));
        }
      }
      return out;
    }, [good, bad]);
    expect(read).toEqual([`${ISLANDS.length} ready`, 'invalid_map']);
  });

  it('finds a map by a Chinese search term and creates a room from its details', async () => {
    await go('/maps');
    await page.locator('.library .search input').fill('沙漠');
    await waitFor('the search result', async () => (await page.locator('.map-card__name').allTextContents()).join('|') === '沙漠风暴 Desert Storm');
    // By keyboard: from the search field on to the one card, with a visible focus ring.
    await waitFor('the card to take the focus', async () => {
      await page.keyboard.press('Tab');
      return page.evaluate(() => document.activeElement?.classList.contains('map-card'));
    });
    expect(await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle)).not.toBe('none');
    await page.keyboard.press('Enter');
    const dialog = page.locator('[role=dialog]');
    await dialog.waitFor();
    await dialog.locator('button', { hasText: 'Create room with this map' }).click();
    const create = page.locator('[role=dialog]', { hasText: 'Create room' });
    await create.waitFor();
    expect(await create.textContent()).toContain('沙漠风暴');
    await create.locator('button', { hasText: /^Create$/ }).click();
    await page.waitForURL(/\/rooms\//);
    await withStore(page, 'room', (r) => r.leave());
  });
});

describe('stats and leaderboard', () => {
  it('shows the two won ranked games: totals, form, rating and history', async () => {
    const [standing] = (await rpc(me, 'stats.standings')).standings;
    await go('/stats');
    await page.locator('tbody tr').nth(1).waitFor();
    const cards = await page.locator('.card__value').allTextContents();
    expect(cards.slice(0, 3)).toEqual(['2', '2/0/0', '100%']);
    expect(await page.locator('.card--rating').textContent()).toContain(`${Math.round(standing.rating)} #1`);
    expect(await page.locator('.form__mark').allTextContents()).toEqual(['W', 'W']);
    const rows = await page.locator('tbody tr').allTextContents();
    expect(rows).toHaveLength(2);
    for (const row of rows) {
      expect(row).toContain('Ring Official');
      expect(row).toContain('Osprey');
      expect(row).toContain('Win');
      expect(row).toMatch(/\+\d+/);
    }
    expect(await page.locator('tbody tr').first().locator('button').allTextContents()).toEqual(['Play', 'Download']);
    expect(await page.locator('.top-maps__record').textContent()).toBe('2 games · 100% won');
  });

  it('ranks the winner first with the own record pinned and highlighted', async () => {
    await go('/leaderboard');
    await page.locator('tbody tr').nth(1).waitFor();
    const rows = await page.locator('tbody tr').allTextContents();
    expect(rows[0]).toContain('Falcon');
    expect(rows[1]).toContain('Osprey');
    expect(await page.locator('tbody tr.mine').textContent()).toContain('Falcon');
    expect(await page.locator('.board__me').textContent()).toContain('#1');
    expect(await page.locator('.board__me').textContent()).toContain('2W 0L · 100%');
  });

  it("shows the rival's stats as losses", async () => {
    await go(`/stats/${rival.id}`);
    await page.locator('tbody tr').nth(1).waitFor();
    expect(await page.locator('h1').textContent()).toContain("Osprey's stats");
    expect((await page.locator('.card__value').allTextContents()).slice(0, 2)).toEqual(['2', '0/2/0']);
    expect(await page.locator('.form__mark').allTextContents()).toEqual(['L', 'L']);
  });
});

describe('replays', () => {
  it('plays the kept replay through the engine double', async () => {
    // The replay's map is the official one: install it here as the room would have.
    expect(await launcher.invoke('kest_install_map', { sha256: RING_SHA, bytes: [...RING] })).toEqual({ value: null });
    await go('/replays');
    await page.locator('.replay').first().waitFor();
    expect(await page.locator('.replay').count()).toBe(1);
    expect(await page.locator('.replay__title').textContent()).toBe('Osprey');
    await page.locator('.replay button', { hasText: 'Play' }).click();
    await waitFor('the replay to run', () => withStore(page, 'game', (g) => g.phase === 'running' && g.replay));
    expect(await page.locator('.replay button', { hasText: 'Play' }).isDisabled()).toBe(true);
    await waitFor('the replay to finish', async () => {
      const phase = await withStore(page, 'game', (g) => `${g.phase} ${g.error}`);
      if (phase.startsWith('error')) throw new Error(phase);
      return phase.startsWith('finished') || phase.startsWith('idle');
    });
    await waitFor('the window to come back', async () => (await visibleMainWindows(display)).length === 1);
  });

  it('downloads the replay, unpacked, through the save dialog', async () => {
    await go('/replays');
    await page.locator('.replay').first().waitFor();
    const target = path.join(box.home, `kestrel-${games[1]}.json`);
    await page.locator('.replay button', { hasText: 'Download' }).click();
    const dialog = await waitFor('the save dialog', async () => {
      try {
        return (await xdotool('search', '--onlyvisible', '--name', 'Save')).split('\n')[0];
      } catch {
        return undefined;
      }
    });
    await xdotool('windowfocus', '--sync', dialog);
    await xdotool('key', 'ctrl+a');
    await xdotool('type', target);
    await xdotool('key', 'Return');
    await waitFor('the saved file', async () => existsSync(target));
    expect(readFileSync(target, 'utf8')).toBe(REPLAY_JSON);
  });
});

describe('screens in both languages at both sizes', () => {
  for (const [width, height] of [
    [1280, 800],
    [1120, 700],
  ] as const) {
    for (const locale of ['zh-CN', 'en']) {
      it(`fit at ${width}×${height} in ${locale}`, async () => {
        // The window hides while a game (the replay above) runs and comes back after it.
        await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
        await resizeMainWindow(display, width, height);
        for (const [name, url, ready] of [
          ['library', '/maps', '.map-card'],
          ['stats', '/stats', 'tbody tr'],
          ['leaderboard', '/leaderboard', 'tbody tr'],
          ['replays', '/replays', '.replay'],
        ] as const) {
          await go(url, locale);
          await page.locator(ready).first().waitFor();
          // Nothing spills sideways out of the page area.
          const spill = await page.evaluate(() => {
            const area = document.querySelector('.shell__page')!;
            return area.scrollWidth - area.clientWidth;
          });
          expect(spill, `${name} spills sideways`).toBeLessThanOrEqual(0);
          await shoot(`${name}-${locale}-${width}`);
          if (name === 'library') {
            await page.locator('.map-card', { hasText: 'Desert Storm' }).click();
            const dialog = page.locator('[role=dialog]');
            await dialog.waitFor();
            await dialog.locator('.map-preview__start').nth(2).waitFor();
            const box = await dialog.boundingBox();
            expect(box!.y + box!.height, 'the details fit the window').toBeLessThanOrEqual(height);
            await shoot(`library-details-${locale}-${width}`);
            await page.keyboard.press('Escape');
            await dialog.waitFor({ state: 'detached' });
          }
        }
      });
    }
  }
});

describe('signed out', () => {
  it('shows the leaderboard from the public address with a way to sign in', async () => {
    await withStore(page, 'session', (s) => s.signOut());
    await go('/leaderboard');
    await page.locator('tbody tr').nth(1).waitFor();
    expect((await page.locator('tbody tr').allTextContents()).map((r) => r.includes('Falcon'))).toEqual([true, false]);
    expect(await page.locator('.board__guest').textContent()).toContain('Sign in to see your own rank');
    expect(await page.locator('.board__me').count()).toBe(0);
    expect(await page.locator('.section-tabs').count()).toBe(0);
    await shoot('leaderboard-signed-out-en-1120');
    await page.locator('.board__guest a').click();
    await page.waitForURL(/\/login\?next=(%2F|\/)leaderboard/);
  });
});
