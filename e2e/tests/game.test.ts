import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { gunzipSync, gzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, waitFor } from '../harness/launcher';

// Games through the bridge with the engine double beside the launcher: spawn, supervision, logs,
// replays, maps and the engine settings file. One launcher; the tests run in order.
let display: Display;
let sandbox: Sandbox;
let launcher: Launcher;
let game: string;
let record: string;

const appData = () => path.join(sandbox.data, 'com.kestrel.launcher');
const logFile = (name = 'engine.log') => path.join(appData(), 'logs', name);
const map = Buffer.from('[Basic]\nName=Two Rivers\n[Map]\nTheater=TEMPERATE\n');
const mapDigest = createHash('sha256').update(map).digest('hex');

interface Recorded {
  args: string[];
  cwd: string;
  env: { APPDIR: boolean; APPIMAGE: boolean };
  files: Record<string, { size: number; mode: number; text?: string }>;
}

function lastRecord(): Recorded {
  const lines = readFileSync(record, 'utf8').trim().split('\n');
  return JSON.parse(lines[lines.length - 1]) as Recorded;
}

function spawnIni(behaviour: string[]): string {
  return ['[Settings]', 'Scenario=spawnmap.ini', 'IsSinglePlayer=Yes', '[EngineDouble]', ...behaviour, ''].join(
    '\n',
  );
}

function leftovers(): string[] {
  return readdirSync(sandbox.tmp).filter((n) => n.startsWith('kestrel-spawn-') || n.startsWith('kestrel-replay-'));
}

interface Seen {
  status: string[];
  exits: number[];
  statusAtExit: number[];
}

async function resetEvents(): Promise<void> {
  await launcher.page!.evaluate(() => {
    const w = window as unknown as { __engine: Seen };
    w.__engine.status = [];
    w.__engine.exits = [];
    w.__engine.statusAtExit = [];
  });
}

async function seen(): Promise<Seen> {
  return launcher.page!.evaluate(() => (window as unknown as { __engine: Seen }).__engine);
}

async function waitForExits(count = 1, timeoutMs = 30_000): Promise<Seen> {
  return waitFor('the exit event', async () => {
    const s = await seen();
    return s.exits.length >= count ? s : undefined;
  }, timeoutMs);
}

async function waitForLine(line: string): Promise<void> {
  await waitFor(`the status line ${line}`, async () => (await seen()).status.includes(line));
}

beforeAll(async () => {
  display = await startDisplay();
  sandbox = new Sandbox();
  record = path.join(sandbox.root, 'record.jsonl');
  launcher = await Launcher.start(sandbox, display, {
    env: {
      KESTREL_DOUBLE_RECORD: record,
      KESTREL_DOUBLE_DURATION_MS: '3000',
      // Set on the launcher, never seen by the engine.
      APPDIR: '/nowhere/app',
      APPIMAGE: '/nowhere/app.AppImage',
    },
  });
  await launcher.page!.evaluate(async () => {
    const w = window as unknown as { __engine: Seen };
    w.__engine = { status: [], exits: [], statusAtExit: [] };
    await window.kestrelHost!.listen('kest://status', (line) => w.__engine.status.push(line as string));
    await window.kestrelHost!.listen('kest://exit', (code) => {
      w.__engine.exits.push(code as number);
      w.__engine.statusAtExit.push(w.__engine.status.length);
    });
  });
  game = path.join(sandbox.home, 'Games', 'Yuri');
  mkdirSync(game, { recursive: true });
  writeFileSync(path.join(game, 'RA2MD.MIX'), '');
  expect(await launcher.invoke('kest_set_retail', { path: game })).toEqual({ value: true });
});

afterAll(async () => {
  await launcher?.stop();
  await display?.stop();
  sandbox?.remove();
});

async function installMap(bytes: Buffer, digest: string): Promise<{ value?: unknown; error?: string }> {
  return launcher.page!.evaluate(
    async ([data, sha256]) => {
      try {
        return { value: await window.kestrelHost!.invoke('kest_install_map', { sha256, bytes: new Uint8Array(data) }) };
      } catch (e) {
        return { error: String(e) };
      }
    },
    [[...bytes], digest] as const,
  );
}

describe('maps', () => {
  it('installs a map only when its digest matches', async () => {
    const other = createHash('sha256').update('another map').digest('hex');
    expect(await installMap(map, other)).toEqual({ error: 'map digest mismatch' });
    expect(existsSync(path.join(appData(), 'maps', `${other}.map`))).toBe(false);
    expect(await installMap(map, mapDigest.toUpperCase())).toEqual({ error: 'invalid map digest' });
    expect(await launcher.invoke('kest_has_map', { sha256: mapDigest })).toEqual({ value: false });
    expect(await launcher.invoke('kest_read_map', { sha256: mapDigest })).toEqual({ value: null });

    expect(await installMap(map, mapDigest)).toEqual({ value: null });
    expect(readFileSync(path.join(appData(), 'maps', `${mapDigest}.map`))).toEqual(map);
    expect(existsSync(path.join(appData(), 'maps', `${mapDigest}.part`))).toBe(false);
    expect(await launcher.invoke('kest_has_map', { sha256: mapDigest })).toEqual({ value: true });
    const back = await launcher.page!.evaluate(async (sha256) => {
      const bytes = (await window.kestrelHost!.invoke('kest_read_map', { sha256 })) as Uint8Array;
      return { isBytes: bytes instanceof Uint8Array, data: [...bytes] };
    }, mapDigest);
    expect(back.isBytes).toBe(true);
    expect(Buffer.from(back.data)).toEqual(map);
    expect(await launcher.invoke('kest_has_map', { sha256: 'A'.repeat(64) })).toEqual({
      error: 'invalid map digest',
    });
  });

  it('reads dropped map files by extension and size', async () => {
    const drops = path.join(sandbox.home, 'drops');
    mkdirSync(drops);
    writeFileSync(path.join(drops, 'Capital.MAP'), map);
    writeFileSync(path.join(drops, 'notes.ini'), map);
    writeFileSync(path.join(drops, 'huge.yrm'), '');
    truncateSync(path.join(drops, 'huge.yrm'), 17 * 1000 * 1000);
    const read = async (name: string) => launcher.invoke('kest_read_dropped_map', { path: path.join(drops, name) });
    const ok = await read('Capital.MAP');
    expect(Buffer.from(Object.values(ok.value as Record<string, number>))).toEqual(map);
    expect(await read('notes.ini')).toEqual({ error: 'invalid_map' });
    expect(await read('huge.yrm')).toEqual({ error: 'map_too_large' });
    expect(await read('missing.map')).toEqual({ error: 'No such file or directory' });
  });
});

describe('a spawned online game', () => {
  const gameId = '0a1b-C2D3';
  const ini = spawnIni([
    'ExitCode=10',
    'DurationMs=300',
    'ReplaySizes=10240,40960,92160.txt',
    'Line=Authorization: Bearer secret-1',
    'Line=plain line',
  ]);

  it('runs in its spawn folder from start to exit', async () => {
    await resetEvents();
    expect(
      await launcher.invoke('kest_spawn', { spawnIni: ini, scenario: 'spawnmap.ini', mapSha256: mapDigest, gameId }),
    ).toEqual({ value: null });
    const s = await waitForExits();
    expect(s.exits).toEqual([10]);
    expect(s.status).toContain('Game started');
    expect(s.status).toContain('Authorization: Bearer secret-1');
    expect(s.status[s.status.length - 1]).toMatch(/^Game over: /);
    expect(s.statusAtExit).toEqual([s.status.length]);

    const run = lastRecord();
    expect(run.args).toEqual(['-SPAWN']);
    expect(path.basename(run.cwd)).toMatch(/^kestrel-spawn-[A-Za-z0-9]{6}$/);
    expect(path.dirname(run.cwd)).toBe(sandbox.tmp);
    expect(run.env).toEqual({ APPDIR: false, APPIMAGE: false });
    expect(run.files['spawn.ini']).toEqual({ size: Buffer.byteLength(ini), mode: 0o600, text: ini });
    expect(run.files['spawnmap.ini']).toEqual({ size: map.length, mode: 0o600 });
    expect(run.files['config.toml'].mode).toBe(0o600);
    expect(run.files['config.toml'].text).toBe(`[paths]\nra2_dir = "${game}"\n`);
    await waitFor('the spawn folder to go', () => !existsSync(run.cwd));
  });

  it('logs every line with credential lines replaced', async () => {
    const { status } = await seen();
    const log = readFileSync(logFile(), 'utf8');
    expect(log).not.toContain('secret-1');
    const expected = status.map((l) => (/token|bearer|password/i.test(l) ? '[removed: this line may hold a credential]' : l));
    // Two streams may interleave, so compare as sets of lines; every status line is in the log.
    expect(log.trimEnd().split('\n').sort()).toEqual([...expected].sort());
    expect(log).toContain('plain line\n');
    expect(await launcher.invoke('kest_engine_log', { lines: 2 })).toEqual({
      value: log.trimEnd().split('\n').slice(-2).join('\n'),
    });
  });

  it('keeps the largest replay under the game id and reads it back compressed', async () => {
    const kept = path.join(appData(), 'replays', `${gameId}.json`);
    expect(statSync(kept).size).toBe(40960);
    const packed = await launcher.page!.evaluate(async (id) => {
      const bytes = (await window.kestrelHost!.invoke('kest_read_replay', { gameId: id })) as Uint8Array;
      return [...bytes];
    }, gameId);
    const buf = Buffer.from(packed);
    expect([buf[0], buf[1], buf[3]]).toEqual([0x1f, 0x8b, 0]);
    expect(buf.readUInt32LE(4)).toBe(0);
    expect(buf[8]).toBe(2);
    expect(gunzipSync(buf)).toEqual(readFileSync(kept));
    expect(await launcher.invoke('kest_read_replay', { gameId: 'ffff' })).toEqual({ value: null });
    expect(await launcher.invoke('kest_read_replay', { gameId: 'ab_cd' })).toEqual({ error: 'invalid game id' });
  });

  it('plays the kept replay back', async () => {
    await resetEvents();
    const result = await launcher.page!.evaluate(
      async ([id, sha256]) => {
        const data = (await window.kestrelHost!.invoke('kest_read_replay', { gameId: id })) as Uint8Array;
        try {
          return { value: await window.kestrelHost!.invoke('kest_play_replay', { mapSha256: sha256, data }) };
        } catch (e) {
          return { error: String(e) };
        }
      },
      [gameId, mapDigest] as const,
    );
    expect(result).toEqual({ value: null });
    const s = await waitForExits();
    expect(s.exits).toEqual([0]);
    expect(s.status).toContain('Replay finished');
    const run = lastRecord();
    expect(path.basename(run.cwd)).toMatch(/^kestrel-replay-[A-Za-z0-9]{6}$/);
    expect(run.args).toEqual(['--replay', path.join(run.cwd, 'replay.json'), '--ra2-dir', game]);
    expect(run.files['replay.json'].size).toBe(40960);
    expect(run.files['spawnmap.ini'].size).toBe(map.length);
    await waitFor('the replay folder to go', () => !existsSync(run.cwd));
  });

  it('refuses playback of data that is not gzip and leaves no folder', async () => {
    const result = await launcher.page!.evaluate(async (sha256) => {
      try {
        return { value: await window.kestrelHost!.invoke('kest_play_replay', { mapSha256: sha256, data: new TextEncoder().encode('{}') }) };
      } catch (e) {
        return { error: String(e) };
      }
    }, mapDigest);
    expect(result.error).toMatch(/gzip/);
    expect(leftovers()).toEqual([]);
  });

  it('inflates a large replay off the event loop: a small command behind it answers first', async () => {
    await resetEvents();
    // A few hundred kilobytes that inflate to a 128 MiB replay, as one from the service could.
    const padding = 128 * 1024 * 1024;
    const bomb = gzipSync(Buffer.concat([Buffer.from('{"pad":"'), Buffer.alloc(padding, 'p'), Buffer.from('"}')]), {
      level: 9,
    });
    const order = await launcher.page!.evaluate(
      async ([bytes, sha256]) => {
        const seen: string[] = [];
        const data = new Uint8Array(bytes);
        const play = window.kestrelHost!.invoke('kest_play_replay', { mapSha256: sha256, data }).then(
          () => seen.push('replay'),
          (e) => seen.push(`replay failed: ${String(e)}`),
        );
        const status = window.kestrelHost!.invoke('kest_status').then(() => seen.push('status'));
        await Promise.all([play, status]);
        return seen;
      },
      [[...bomb], mapDigest] as const,
    );
    expect(order).toEqual(['status', 'replay']);
    expect((await waitForExits()).exits).toEqual([0]);
    await waitFor('the replay folder to go', () => leftovers().length === 0);
  });
});

describe('one engine at a time', () => {
  it('refuses a second start, kills with -1 and rotates the log on the next run', async () => {
    await resetEvents();
    const long = spawnIni(['DurationMs=60000']);
    expect(await launcher.invoke('kest_spawn', { spawnIni: long, scenario: 'a.map', mapSha256: '', gameId: '' })).toEqual({
      value: null,
    });
    await waitForLine('Loading scenario spawnmap.ini');
    const firstLog = readFileSync(logFile(), 'utf8');
    const previousBefore = readFileSync(logFile('engine.previous.log'), 'utf8');
    expect(leftovers()).toHaveLength(1);

    expect(await launcher.invoke('kest_spawn', { spawnIni: long, scenario: 'b.map', mapSha256: '', gameId: '' })).toEqual({
      error: 'kestrel is already running',
    });
    expect(await launcher.invoke('kest_play')).toEqual({ error: 'kestrel is already running' });
    expect(leftovers()).toHaveLength(1);
    expect(readFileSync(logFile(), 'utf8')).toBe(firstLog);
    expect(readFileSync(logFile('engine.previous.log'), 'utf8')).toBe(previousBefore);

    expect(await launcher.invoke('kest_kill')).toEqual({ value: null });
    expect((await waitForExits()).exits).toEqual([-1]);
    await waitFor('the spawn folder to go', () => leftovers().length === 0);
    const killedLog = readFileSync(logFile(), 'utf8');
    expect(killedLog).toContain('Loading scenario spawnmap.ini\n');

    expect(
      await launcher.invoke('kest_spawn', { spawnIni: spawnIni(['DurationMs=0', 'Line=second run']), scenario: 'c.map', mapSha256: '', gameId: '' }),
    ).toEqual({ value: null });
    expect((await waitForExits(2)).exits).toEqual([-1, 0]);
    expect(readFileSync(logFile('engine.previous.log'), 'utf8')).toBe(killedLog);
    expect(readFileSync(logFile(), 'utf8')).toContain('second run\n');
    expect(await launcher.invoke('kest_kill')).toEqual({ value: null });
  });

  it('opens the main menu in the play folder', async () => {
    await resetEvents();
    expect(await launcher.invoke('kest_play', {})).toEqual({ value: null });
    await waitForLine('Main menu');
    const run = lastRecord();
    expect(run.args).toEqual([]);
    expect(run.cwd).toBe(path.join(appData(), 'play'));
    expect(run.files['config.toml'].text).toBe(`[paths]\nra2_dir = "${game}"\n`);
    await launcher.invoke('kest_kill');
    expect((await waitForExits()).exits).toEqual([-1]);
    expect(existsSync(path.join(appData(), 'play', 'config.toml'))).toBe(true);
  });
});

describe('a flood of output', () => {
  it('brings every one of 100 000 lines to the page in order before the exit', async () => {
    await resetEvents();
    const ini = spawnIni(['DurationMs=0', 'Flood=100000']);
    expect(await launcher.invoke('kest_spawn', { spawnIni: ini, scenario: 'f.map', mapSha256: '', gameId: '' })).toEqual({
      value: null,
    });
    await waitForExits(1, 60_000);
    const check = await launcher.page!.evaluate(() => {
      const { status, statusAtExit } = (window as unknown as { __engine: Seen }).__engine;
      const frames = status.filter((l) => l.startsWith('Frame '));
      let inOrder = true;
      frames.forEach((l, i) => {
        if (l !== `Frame ${i + 1} of the flood`) inOrder = false;
      });
      return { frames: frames.length, inOrder, beforeExit: statusAtExit[0] === status.length };
    });
    expect(check).toEqual({ frames: 100000, inOrder: true, beforeExit: true });
  });
});

describe('the engine settings file', () => {
  const folder = () => path.join(sandbox.home, 'Library', 'Application Support', 'KESTREL');

  it('falls back to the game folder, then writes KEST.INI whole', async () => {
    writeFileSync(path.join(game, 'ra2md.ini'), '[Audio]\r\nSoundVolume=0.5\r\n');
    const read = async () =>
      launcher.page!.evaluate(async () => {
        const bytes = (await window.kestrelHost!.invoke('kest_read_settings')) as Uint8Array | null;
        return bytes === null ? null : new TextDecoder('latin1').decode(bytes);
      });
    expect(await read()).toBe('[Audio]\r\nSoundVolume=0.5\r\n');
    const written = await launcher.page!.evaluate(async () => {
      const bytes = new Uint8Array([...'[Audio]\r\nSoundVolume=0.700000\r\n;\xe9'].map((c) => c.charCodeAt(0)));
      return window.kestrelHost!.invoke('kest_write_settings', { bytes });
    });
    expect(written).toBeNull();
    expect(readFileSync(path.join(folder(), 'KEST.INI'))).toEqual(
      Buffer.from('[Audio]\r\nSoundVolume=0.700000\r\n;\xe9', 'latin1'),
    );
    expect(readFileSync(path.join(game, 'ra2md.ini'), 'utf8')).toBe('[Audio]\r\nSoundVolume=0.5\r\n');
    expect(await read()).toBe('[Audio]\r\nSoundVolume=0.700000\r\n;\xe9');
    const tooLarge = await launcher.page!.evaluate(async () => {
      try {
        await window.kestrelHost!.invoke('kest_write_settings', { bytes: new Uint8Array(4194305) });
        return 'written';
      } catch (e) {
        return String(e);
      }
    });
    expect(tooLarge).toBe('settings too large');
    expect(readdirSync(folder())).toEqual(['KEST.INI']);
  });
});
