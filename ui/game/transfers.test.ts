// Megabytes of base64: Node's atob and btoa (and the DOM stand-in's) are slow script versions,
// so both stand on Buffer here as they stand on native code in the webview.
// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { fromBase64Url, sha256Hex, toBase64Url } from './bytes';
import { readMapInfo } from './mapInfo';
import { fakeAdapter } from './fake-adapter';
import { CHUNK, ensureMap, replayUploader, uploadMap, type TransferDeps } from './transfers';

vi.stubGlobal('btoa', (binary: string) => Buffer.from(binary, 'latin1').toString('base64'));
vi.stubGlobal('atob', (text: string) => Buffer.from(text, 'base64').toString('latin1'));

const enc = (s: string) => new TextEncoder().encode(s);
// Element-wise deep equality takes seconds on megabytes.
const same = (a: Uint8Array | undefined, b: Uint8Array) => a !== undefined && Buffer.from(a).equals(Buffer.from(b));

function mapText(lines: string[]): Uint8Array {
  return enc(['[Basic]', 'Name=Test', '[Map]', 'Size=0,0,50,40', 'Theater=TEMPERATE', ...lines].join('\r\n'));
}

describe('base64url', () => {
  it.each([
    [[], ''],
    [[0xfb], '-w'],
    [[0xfb, 0xff], '-_8'],
    [[0xfb, 0xff, 0xbf], '-_-_'],
  ])('%j ↔ %s', (bytes, text) => {
    expect(toBase64Url(new Uint8Array(bytes))).toBe(text);
    expect([...fromBase64Url(text)]).toEqual(bytes);
  });

  it('round-trips more than one 32 KiB slice', () => {
    const big = new Uint8Array(100000).map((_, i) => (i * 7) & 255);
    expect(same(fromBase64Url(toBase64Url(big)), big)).toBe(true);
  });
});

describe('map metadata', () => {
  const wp = (n: number[], values: Record<number, number> = {}) =>
    ['[Waypoints]', ...n.map((i) => `${i}=${values[i] ?? 1000 + i}`)];

  it.each([
    ['two start positions', [...wp([0, 1])], 2],
    ['a gap ends the count', [...wp([0, 1, 2, 4])], 3],
    ['MaxPlayers 10 with all ten set', ['[Basic]', 'MaxPlayers=10', ...wp([0, 1, 2, 3, 4, 5, 6, 7, 8, 9])], 10],
    ['MaxPlayers 10 with waypoint 7 at 0', ['[Basic]', 'MaxPlayers=10', ...wp([0, 1, 2, 3, 4, 5, 6, 7, 8, 9], { 7: 0 })], 8],
    ['only waypoint 0', [...wp([0])], null],
  ])('%s', (_name, lines, players) => {
    expect(readMapInfo(mapText(lines))?.players ?? null).toBe(players);
  });

  it('needs a Map section, cuts long names, reads comments and Windows-1252', () => {
    expect(readMapInfo(enc('[Basic]\nName=x\n[Waypoints]\n0=1\n1=2\n'))).toBeNull();
    const info = readMapInfo(new Uint8Array([...enc('[Basic]\nName=Caf'), 0xe9, ...enc(' ; note\n[Map]\nSize=0,0,60,30\n[Waypoints]\n0=5\n1=6\n')]));
    expect(info).toMatchObject({ name: 'Café', players: 2, width: 60, height: 30 });
    expect(readMapInfo(mapText(['[Basic]', `Name=${'n'.repeat(120)}`, ...wp([0, 1])]))?.name).toHaveLength(96);
    expect(readMapInfo(mapText(['[Basic]', 'Name=', ...wp([0, 1])]))?.name).toBe('Untitled map');
  });
});

function deps(answers: Record<string, unknown>, download?: TransferDeps['download']) {
  const fake = fakeAdapter();
  const calls: [string, Record<string, unknown>][] = [];
  const d: TransferDeps = {
    adapter: fake.adapter,
    rpc: vi.fn(async (id: string, payload: Record<string, unknown>) => {
      calls.push([id, payload]);
      const a = answers[id];
      return typeof a === 'function' ? a(payload) : a;
    }) as TransferDeps['rpc'],
    download: download ?? vi.fn(async () => new Uint8Array()),
  };
  return { d, fake, calls };
}

describe('ensureMap', () => {
  const bytes = new Uint8Array(2 * CHUNK + 5).map((_, i) => i & 255);

  function chunks(data: Uint8Array) {
    return ({ offset, length }: { offset: number; length: number }) => ({
      data: toBase64Url(data.subarray(offset, offset + length)),
      complete: offset + length >= data.length,
    });
  }

  it.each([
    ['by ticket', bytes, 0],
    ['by chunks when the ticket download is cut short', bytes.subarray(0, 1000), 3],
  ])('%s, installing the verified bytes', async (_name, ticketGives, chunkCalls) => {
    const sha = await sha256Hex(bytes);
    const seen: (number | null)[] = [];
    const { d, fake, calls } = deps(
      { 'map.get': { byte_length: bytes.length }, 'map.ticket': { url: '/kest/maps/t/1' }, 'map.download': chunks(bytes) },
      async (_path, progress) => {
        progress(ticketGives.length);
        return ticketGives;
      },
    );
    expect(await ensureMap(d, sha, (f) => seen.push(f))).toBe(true);
    expect(same(fake.maps.get(sha), bytes)).toBe(true);
    expect(calls.filter(([id]) => id === 'map.download')).toHaveLength(chunkCalls);
    expect(seen[0]).toBe(0);
    expect(seen.at(-1)).toBeNull();
    expect(Math.max(...seen.filter((f): f is number => f !== null))).toBeLessThanOrEqual(0.99);
  });

  it('bytes whose digest differs answer false and install nothing', async () => {
    const { d, fake } = deps({ 'map.get': { byte_length: 3 }, 'map.ticket': { url: '/t' } }, async () => new Uint8Array([1, 2, 3]));
    expect(await ensureMap(d, 'ab'.repeat(32), () => undefined)).toBe(false);
    expect(fake.adapter.installMap).not.toHaveBeenCalled();
  });

  it('an installed map is not fetched; a service failure reaches the caller and clears the progress', async () => {
    const { d, fake, calls } = deps({
      'map.get': () => {
        throw new Error('map_missing');
      },
    });
    fake.maps.set('cd'.repeat(32), new Uint8Array());
    expect(await ensureMap(d, 'cd'.repeat(32), () => undefined)).toBe(true);
    expect(calls).toEqual([]);
    const seen: (number | null)[] = [];
    await expect(ensureMap(d, 'ef'.repeat(32), (f) => seen.push(f))).rejects.toThrow('map_missing');
    expect(seen).toEqual([0, null]);
  });
});

describe('uploadMap', () => {
  const valid = mapText(['[Waypoints]', '0=1', '1=2', `; ${'x'.repeat(2 * CHUNK)}`]);

  it('resumes from what the service already has, in 1 MiB base64url chunks, and installs the map', async () => {
    const sha = await sha256Hex(valid);
    const progress: number[] = [];
    const { d, fake, calls } = deps({
      'map.begin': { received: CHUNK, status: 'partial' },
      'map.chunk': ({ offset }: { offset: number }) => ({ status: offset + CHUNK >= valid.length ? 'ready' : 'partial' }),
    });
    const last = await uploadMap(d, new Blob([valid as Uint8Array<ArrayBuffer>]), (f) => progress.push(f));
    expect(last).toEqual({ status: 'ready' });
    expect(calls[0]).toEqual(['map.begin', { sha256: sha, byte_length: valid.length }]);
    const sent = calls.filter(([id]) => id === 'map.chunk').map(([, p]) => p);
    expect(sent.map((p) => p.offset)).toEqual([CHUNK, 2 * CHUNK]);
    expect(same(fromBase64Url(sent[0]!.data as string), valid.subarray(CHUNK, 2 * CHUNK))).toBe(true);
    expect(progress).toEqual([CHUNK / valid.length, (2 * CHUNK) / valid.length, 1]);
    expect(same(fake.maps.get(sha), valid)).toBe(true);
  });

  it.each([
    ['too large', { size: 8388609, arrayBuffer: async () => new ArrayBuffer(0) }, 'map_too_large'],
    ['not a map', new Blob([enc('[Basic]\nName=x\n') as Uint8Array<ArrayBuffer>]), 'invalid_map'],
  ])('%s is refused before anything is sent', async (_name, file, key) => {
    const { d, calls } = deps({});
    await expect(uploadMap(d, file)).rejects.toThrow(key);
    expect(calls).toEqual([]);
  });
});

describe('replay uploads', () => {
  it('waits for the kept replay, uploads each id once, never twice at once, and skips big ones', async () => {
    vi.useFakeTimers();
    const { d, fake, calls } = deps({ 'replay.upload': {} });
    const up = replayUploader(d, 2500);
    const first = up.upload('0a');
    const again = up.upload('0a');
    await vi.advanceTimersByTimeAsync(2500);
    fake.replays.set('0a', new Uint8Array([1, 2]));
    await vi.advanceTimersByTimeAsync(2500);
    await Promise.all([first, again]);
    await up.upload('0a');
    expect(calls).toEqual([['replay.upload', { game_id: '0a', data: 'AQI' }]]);

    fake.replays.set('0b', new Uint8Array(2097153));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await up.upload('0b');
    // Gone for good after 12 more tries.
    const missing = up.upload('0c');
    await vi.advanceTimersByTimeAsync(12 * 2500);
    await missing;
    expect(vi.mocked(fake.adapter.readReplay).mock.calls.filter(([id]) => id === '0c')).toHaveLength(13);
    expect(calls).toHaveLength(1);
    expect(warn).toHaveBeenCalledTimes(2);
    warn.mockRestore();
    vi.useRealTimers();
  });
});
