// The map header reader against maps players really share, and against damaged bytes.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { readMapInfo } from './mapInfo';

// Real maps beside the project (never copied into it); absent on machines without them.
const fixtures = path.resolve(__dirname, '../../../shared/fixtures/maps');

describe.skipIf(!existsSync(fixtures))("players' maps", () => {
  it.each([
    ['blitz_yin_yang.map', 2, 'TEMPERATE'],
    ['frigid.map', 3, 'SNOW'],
    ['blitz_heck.map', 4, 'SNOW'],
    ['4_defend_liberty_dctanxman.map', 5, 'Newurban'],
    ['blitz_mini_toe_3v3.map', 6, 'DESERT'],
    ['4_stomp_the_comp_dctanxman.map', 7, 'Temperate'],
    ['blitz_mini_toe_landrush.map', 8, 'DESERT'],
  ])('%s: %i starts on %s', (file, starts, theater) => {
    const info = readMapInfo(new Uint8Array(readFileSync(path.join(fixtures, file))));
    expect(info).not.toBeNull();
    expect(info!.players).toBe(starts);
    expect(info!.theater).toBe(theater);
    expect(info!.width).toBeGreaterThan(0);
    expect(info!.height).toBeGreaterThan(0);
    expect(info!.preview).not.toBeNull();
    expect(info!.name.length).toBeGreaterThan(0);
  });
});

// A small deterministic generator, so a failing case can be replayed.
function random(seed: number) {
  let s = seed >>> 0;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 2 ** 32;
  };
}

describe('damaged map bytes', () => {
  const base = new TextEncoder().encode(
    '[Basic]\r\nName=Test\r\nMaxPlayers=4\r\n[Preview]\r\nSize=0,0,120,60\r\n[Map]\r\nSize=0,0,80,40\r\n' +
      'LocalSize=2,4,76,32\r\nTheater=SNOW\r\n[Waypoints]\r\n0=10010\r\n1=20020\r\n2=30030\r\n3=40040\r\n',
  );

  it('never throws and never answers nonsense for 3000 mutations', () => {
    const next = random(0x6b657374);
    for (let round = 0; round < 3000; round++) {
      const bytes = new Uint8Array(base);
      const edits = 1 + Math.floor(next() * 8);
      for (let e = 0; e < edits; e++) bytes[Math.floor(next() * bytes.length)] = Math.floor(next() * 256);
      const cut = next() < 0.3 ? Math.floor(next() * bytes.length) : bytes.length;
      const info = readMapInfo(bytes.subarray(0, cut));
      if (info === null) continue;
      expect(Number.isInteger(info.players), `round ${round}`).toBe(true);
      expect(info.players).toBeGreaterThanOrEqual(2);
      expect(info.players).toBeLessThanOrEqual(8);
      expect(info.name.length).toBeLessThanOrEqual(96);
      expect(Number.isFinite(info.width) && Number.isFinite(info.height)).toBe(true);
    }
  });
});
