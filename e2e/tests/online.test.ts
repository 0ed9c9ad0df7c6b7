// Online games in the real launcher against the local service, with the engine double: a map
// uploaded from the page and fetched by a second isolated launcher (by ticket, then by chunks when
// the ticket download comes back short); a room started into a game that runs from "game.spawn"
// to "finished" and settles through the relay into GameEnded; a game quit while the service
// holds it, rejoined with takeover and finished through the relay; a game's replay downloaded and
// played in the second launcher; the rejoin dialog after the launcher is killed mid-game.
// The room screens are built elsewhere, so the stores are driven directly. The tests run in order.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { gunzipSync, gzipSync } from 'node:zlib';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, waitFor } from '../harness/launcher';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';

// The double wins every game here, after a few seconds.
const doubleEnv = { KESTREL_DOUBLE_EXIT_CODE: '10', KESTREL_DOUBLE_DURATION_MS: '5000' };

let display: Display;
let service: LocalService;
let hostBox: Sandbox;
let guestBox: Sandbox;
let host: Launcher;
let guest: Launcher | undefined;

// A map past one 1 MiB chunk: a real header, then terrain-like lines of base64.
const map = (() => {
  const head = [
    '[Basic]',
    'Name=Online Rivers',
    '[Map]',
    'Size=0,0,64,64',
    'LocalSize=2,4,60,56',
    'Theater=TEMPERATE',
    '[Waypoints]',
    '0=30030',
    '1=60060',
    '[IsoMapPack5]',
  ].join('\n');
  const lines: string[] = [];
  const noise = randomBytes(900_000).toString('base64');
  for (let i = 0, n = 1; i < noise.length; i += 70, n++) lines.push(`${n}=${noise.slice(i, i + 70)}`);
  return Buffer.from(`${head}\n${lines.join('\n')}\n`);
})();
const mapSha = createHash('sha256').update(map).digest('hex');

interface Recorded {
  args: string[];
  files: Record<string, { size: number }>;
}
let record = '';

const mapsOf = (box: Sandbox) => path.join(box.data, 'com.kestrel.launcher', 'maps');

async function start(box: Sandbox, env: NodeJS.ProcessEnv = doubleEnv): Promise<Launcher> {
  const launcher = await Launcher.start(box, display, { env });
  await launcher.page!.waitForSelector('.app-main');
  await waitFor('the stores', () => withStore(launcher.page!, 'session', () => true).catch(() => false));
  return launcher;
}

/** Signs in as a new guest (or restores the stored one) and waits for the realtime connection. */
async function online(page: Page, signIn: boolean): Promise<string> {
  if (signIn) await withStore(page, 'session', (s) => s.guest());
  await waitFor('the connection', () => withStore(page, 'session', (s) => s.status === 'online'), 30_000);
  return withStore(page, 'session', (s) => s.userId as string);
}

/** A room of the host and one AI on the uploaded map, started; answers the game id. */
async function startedGame(page: Page): Promise<string> {
  const build = await withStore(page, 'game', (g) => g.identify());
  const roomId = await withStore(
    page,
    'session',
    async (s, b) => {
      const answer = await s.rpc('room.create', {
        name: 'Online e2e',
        mode: 'normal',
        game_mode: 1,
        password: '',
        map_sha256: b.sha,
        capacity: 2,
        build: b.build,
      });
      return answer.room_id as string;
    },
    { sha: mapSha, build },
  );
  await withStore(page, 'room', (r, id) => r.join(id), roomId);
  await waitFor('the map checked', () => withStore(page, 'room', (r) => r.mapInstalled === true));
  await withStore(page, 'room', (r) => r.configureSlot(1, 'ai'));
  await withStore(page, 'room', (r) => r.start());
  return waitFor('the game id', () =>
    withStore(page, 'game', (g) => (g.phase === 'spawning' || g.phase === 'running' ? (g.gameId as string) : '')),
  );
}

function phaseOf(page: Page): Promise<{ phase: string; status: string; error: string; offline: boolean }> {
  return withStore(page, 'game', (g) => ({ phase: g.phase, status: g.status, error: g.error, offline: g.offline }));
}

/** The engine processes a launcher started (children named kestrel). */
function enginePids(launcher: Launcher): number[] {
  try {
    return execFileSync('pgrep', ['-P', String(launcher.child.pid), '-x', 'kestrel'], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return [];
  }
}

beforeAll(async () => {
  display = await startDisplay();
  service = new LocalService();
  await service.start();
  hostBox = new Sandbox({ gameFiles: true });
  guestBox = new Sandbox({ gameFiles: true });
  record = path.join(guestBox.root, 'record.jsonl');
  host = await start(hostBox);
  await online(host.page!, true);
});

afterAll(async () => {
  await guest?.stop();
  await host?.stop();
  await service?.stop();
  hostBox?.remove();
  guestBox?.remove();
  await display?.stop();
});

describe('maps between launchers', () => {
  it('uploads a map from the page and installs it there', async () => {
    const answer = await withStore(
      host.page!,
      'game',
      (g, bytes) => g.uploadMap(new Blob([new Uint8Array(bytes)])),
      [...map],
    );
    expect(answer).toMatchObject({ status: 'ready' });
    expect(readFileSync(path.join(mapsOf(hostBox), `${mapSha}.map`)).equals(map)).toBe(true);
    const record = await withStore(host.page!, 'session', (s, sha) => s.rpc('map.get', { sha256: sha }), mapSha);
    expect(record).toMatchObject({ byte_length: map.length });
  });

  it('downloads it in a second launcher by ticket, then by chunks when the ticket comes back short', async () => {
    // This launcher only plays replays, which end with code 0.
    guest = await start(guestBox, { KESTREL_DOUBLE_DURATION_MS: '2000', KESTREL_DOUBLE_RECORD: record });
    const page = guest.page!;
    await online(page, true);
    const rpcs: string[] = [];
    page.on('request', (r) => {
      const m = /\/v2\/rpc\/([a-z.]+)/.exec(r.url());
      if (m) rpcs.push(m[1]!);
    });
    const installed = path.join(mapsOf(guestBox), `${mapSha}.map`);

    expect(await withStore(page, 'game', (g, sha) => g.ensureMap(sha), mapSha)).toBe(true);
    expect(readFileSync(installed).equals(map)).toBe(true);
    expect(rpcs).toContain('map.ticket');
    expect(rpcs).not.toContain('map.download');

    // The ticket's download is cut off after its first bytes.
    rmSync(installed);
    rpcs.length = 0;
    await page.route(/\/kest\/maps\//, (route) =>
      route.fulfill({ status: 200, contentType: 'application/octet-stream', body: map.subarray(0, 4096) }),
    );
    try {
      expect(await withStore(page, 'game', (g, sha) => g.ensureMap(sha), mapSha)).toBe(true);
    } finally {
      await page.unroute(/\/kest\/maps\//);
    }
    expect(readFileSync(installed).equals(map)).toBe(true);
    // Two chunks of 1 MiB carry a map of more than 1 MiB.
    expect(rpcs.filter((r) => r === 'map.download')).toHaveLength(2);
    expect(await withStore(page, 'game', (g) => ({ ...g.progress }))).toEqual({});
  });
});

describe('an online game', () => {
  let firstGame = '';

  it('runs from "game.spawn" to "finished" and settles through the relay into GameEnded', async () => {
    const page = host.page!;
    const rpcs: string[] = [];
    const relay: { url: string; body: string }[] = [];
    page.on('request', (r) => {
      const m = /\/v2\/rpc\/([a-z.]+)/.exec(r.url());
      if (m) rpcs.push(m[1]!);
      if (r.url().includes('/kest/relay/v1/commands')) relay.push({ url: r.url(), body: r.postData() ?? '' });
    });
    const gameId = await startedGame(page);
    expect(rpcs).toContain('game.spawn');
    await waitFor('the game to run', async () => (await phaseOf(page)).phase === 'running');
    // The service's answer carries the relay: the game runs offline from the service.
    expect((await phaseOf(page)).offline).toBe(true);
    const done = await waitFor('the game to end', async () => {
      const p = await phaseOf(page);
      return p.phase === 'finished' || p.phase === 'error' ? p : undefined;
    }, 30_000);
    expect(done).toMatchObject({ phase: 'finished', status: 'exit 10', error: '' });

    expect(relay).toHaveLength(1);
    const command = JSON.parse(relay[0]!.body) as { operation: string; payload: Record<string, unknown> };
    expect(command).toMatchObject({ operation: 'finish', payload: { match_id: gameId, result: 'won' } });
    const ended = await waitFor('GameEnded', () => withStore(page, 'room', (r) => r.ended));
    expect(ended).toMatchObject({ game_id: gameId, status: 'finished' });
    const history = await withStore(page, 'session', (s) =>
      s.rpc('stats.history', { user_id: '', before: 0, limit: 10 }),
    );
    expect((history as { games: { game_id: string; status: string }[] }).games[0]).toMatchObject({
      game_id: gameId,
      status: 'finished',
    });
    // A relayed offline game keeps its replay here.
    const replay = await withStore(page, 'session', (s, id) =>
      s.rpc('replay.download', { game_id: id }).then(
        () => 'found',
        () => 'none',
      ),
    gameId);
    expect(replay).toBe('none');
    await withStore(page, 'room', (r) => r.leave());
    firstGame = gameId;
  });

  it('quit while the service holds it, is rejoined with takeover and finishes through the relay', async () => {
    const page = host.page!;
    const finishes: string[] = [];
    const asked: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/kest/relay/v1/commands')) finishes.push(r.postData() ?? '');
      if (r.url().includes('/v2/rpc/game.rejoin')) asked.push(r.postData() ?? '');
    });
    const gameId = await startedGame(page);
    await waitFor('the game to run', async () => (await phaseOf(page)).phase === 'running');
    await withStore(page, 'game', (g) => g.stop());
    await waitFor('the game to stop', async () => (await phaseOf(page)).phase === 'finished');
    // No finish sent: the service still holds the game, and the page remembers the engine went.
    expect(finishes).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('kest.engineGone'))).toBe(gameId);
    expect(await withStore(page, 'session', (s) => s.rpc('game.active', {}))).toMatchObject({
      game: { game_id: gameId },
    });

    await waitFor('the rejoin question', () => withStore(page, 'rejoin', (r) => r.prompting === true));
    await withStore(page, 'room', (r) => r.leave());
    await page.locator('[role=dialog] .btn--primary').click();
    await waitFor('the rejoined game to run', async () => (await phaseOf(page)).phase === 'running');
    expect(asked.map((body) => JSON.parse(JSON.parse(body) as string))).toEqual([
      expect.objectContaining({ game_id: gameId, takeover: true }),
    ]);
    expect(await page.evaluate(() => localStorage.getItem('kest.engineGone'))).toBeNull();
    await waitFor('the game to end', async () => (await phaseOf(page)).phase === 'finished', 30_000);

    expect(finishes.map((body) => JSON.parse(body) as { payload: unknown })).toEqual([
      expect.objectContaining({ operation: 'finish', payload: { match_id: gameId, result: 'won' } }),
    ]);
    await waitFor('the game to settle', async () =>
      JSON.stringify(await withStore(page, 'session', (s) => s.rpc('game.active', {}))) === '{}',
    );
  });

  it("has its replay (uploaded here by the test) downloaded and played in the second launcher", async () => {
    expect(firstGame).not.toBe('');
    // The page uploads no replay of a game the service relays offline, which is every game here.
    const replay = Buffer.from(JSON.stringify({ scenario: 'spawnmap.map', frames: 'x'.repeat(3000) }));
    const data = gzipSync(replay).toString('base64url');
    await withStore(host.page!, 'session', (s, arg) => s.rpc('replay.upload', arg), { game_id: firstGame, data });

    const page = guest!.page!;
    const got = (await withStore(page, 'session', (s, id) => s.rpc('replay.download', { game_id: id }), firstGame)) as {
      data: string;
    };
    const bytes = Buffer.from(got.data, 'base64url');
    expect(gunzipSync(bytes).equals(replay)).toBe(true);
    await page.evaluate(async () => {
      const w = window as unknown as { statuses: unknown[] };
      w.statuses = [];
      await window.kestrelHost!.listen('kest://status', (line) => w.statuses.push(line));
    });
    await withStore(page, 'game', (g, arg) => g.launchReplay(arg.sha, new Uint8Array(arg.bytes)), {
      sha: mapSha,
      bytes: [...bytes],
    });
    expect(await phaseOf(page)).toMatchObject({ phase: 'finished', error: '' });
    expect(await withStore(page, 'game', (g) => g.replay)).toBe(true);
    expect(await page.evaluate(() => (window as unknown as { statuses: unknown[] }).statuses)).toContain(
      'Replay finished',
    );
    const run = readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l) as Recorded).at(-1)!;
    expect(run.args[0]).toBe('--replay');
    expect(run.files['replay.json']?.size).toBe(replay.length);
  });

  it('asks to rejoin after the launcher is killed mid-game and started again', async () => {
    const page = host.page!;
    const gameId = await startedGame(page);
    await waitFor('the game to run', async () => (await phaseOf(page)).phase === 'running');
    const engines = enginePids(host);
    expect(engines.length).toBe(1);
    host.child.kill('SIGKILL');
    await host.exited;
    for (const pid of engines) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Already gone with the launcher.
      }
    }

    host = await start(hostBox);
    const again = host.page!;
    await online(again, false);
    const dialog = again.locator('[role=dialog]');
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain('Online Rivers');
    expect(await withStore(again, 'rejoin', (r) => r.active?.game_id)).toBe(gameId);
    // The page never saw its engine end, so the service waits for the old engine to go quiet.
    await dialog.locator('.btn--primary').click();
    await dialog.locator('[role=alert]').waitFor();
    expect(await withStore(again, 'rejoin', (r) => r.error)).toBe('engine_running');
    expect(await phaseOf(again)).toMatchObject({ phase: 'idle' });
    expect(existsSync(path.join(mapsOf(hostBox), `${mapSha}.map`))).toBe(true);
  });
});
