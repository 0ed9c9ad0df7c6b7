import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { startLayout } from './startLayout';
import { mapBytes, type MapSpec } from './testMaps';

const closeTo = (points: { x: number; y: number }[]) =>
  points.map((p) => ({ x: expect.closeTo(p.x, 4), y: expect.closeTo(p.y, 4) }));

// 10 × 10 map: full frame 18 × 9. Waypoint 5010 is X 10, Y 5.
const cases: { name: string; spec: MapSpec; aspect: number; points: { x: number; y: number }[] }[] = [
  {
    name: 'full frame without preview or local size',
    spec: { waypoints: { 0: 5010, 1: 2004 } },
    aspect: 2,
    // (10-5+10)/18, ((15-10)/2)/9 ; (4-2+10)/18, ((6-10)/2)/9 clamped
    points: [
      { x: 15 / 18, y: 2.5 / 9 },
      { x: 12 / 18, y: 0 },
    ],
  },
  {
    name: 'local frame when there is no preview to compare',
    spec: { local: '1,2,6,5', waypoints: { 0: 5010, 1: 7009 } },
    aspect: 2,
    // frame x 2, y 2, w 10, h 5
    points: [
      { x: 1, y: 0.1 },
      { x: (9 - 7 + 10 - 2) / 10, y: ((16 - 10) / 2 - 2) / 5 },
    ],
  },
  {
    name: 'full frame when its aspect is as close to the preview as the local one',
    spec: { preview: '0,0,36,18', local: '1,2,4,5', waypoints: { 0: 5010, 1: 6012 } },
    aspect: 2,
    points: [
      { x: 15 / 18, y: 2.5 / 9 },
      { x: 16 / 18, y: 4 / 9 },
    ],
  },
  {
    name: 'local frame when the preview has its shape',
    spec: { preview: '0,0,12,10', local: '1,2,4,5', waypoints: { 0: 5010, 1: 10006 } },
    aspect: 1.2,
    // frame x 2, y 2, w 6, h 5
    points: [
      { x: 1, y: 0.1 },
      { x: (6 - 10 + 10 - 2) / 6, y: ((16 - 10) / 2 - 2) / 5 },
    ],
  },
];

describe('start-position layout', () => {
  it.each(cases)('$name', ({ spec, aspect, points }) => {
    const layout = startLayout(mapBytes(spec));
    expect(layout?.aspect).toBeCloseTo(aspect, 6);
    expect(layout?.points).toEqual(closeTo(points));
  });

  const all10 = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [i, 5010 + i]));
  const counts: { name: string; spec: MapSpec; starts: number }[] = [
    { name: 'MaxPlayers 10 with waypoints 0 to 9 set', spec: { maxPlayers: 10, waypoints: all10 }, starts: 10 },
    { name: 'MaxPlayers 10 with waypoint 7 at 0', spec: { maxPlayers: 10, waypoints: { ...all10, 7: 0 } }, starts: 8 },
    { name: 'a gap after waypoint 2', spec: { waypoints: { 0: 5010, 1: 5011, 2: 5012, 4: 5014 } }, starts: 3 },
    { name: 'waypoint -1 ends the starts', spec: { waypoints: { 0: 5010, 1: 5011, 2: -1, 3: 5013 } }, starts: 2 },
  ];
  it.each(counts)('marker count: $name', ({ spec, starts }) => {
    expect(startLayout(mapBytes(spec))?.points).toHaveLength(starts);
  });

  it.each([
    { name: 'width 1', spec: { size: '0,0,1,10' } },
    { name: 'height 1', spec: { size: '0,0,10,1' } },
    { name: 'no size at all', spec: { size: 'x' } },
    { name: 'no [Map] section', spec: { noMap: true } },
    { name: 'only waypoint 0', spec: { waypoints: { 0: 5010 } } },
  ])('no layout: $name', ({ spec }) => {
    expect(startLayout(mapBytes(spec))).toBeNull();
  });

  it('no layout from bytes that are no map file', () => {
    expect(startLayout(new Uint8Array([0, 255, 10, 91, 0]))).toBeNull();
  });
});

// Maps players share, read in place when the shared fixtures are on this machine.
const FIXTURES = resolve(__dirname, '../../../../shared/fixtures/maps');
const STARTS: Record<string, number> = {
  'blitz_yin_yang.map': 2,
  'frigid.map': 3,
  'blitz_heck.map': 4,
  '4_defend_liberty_dctanxman.map': 5,
  'blitz_mini_toe_3v3.map': 6,
  '4_stomp_the_comp_dctanxman.map': 7,
  'blitz_mini_toe_landrush.map': 8,
};

describe.skipIf(!existsSync(FIXTURES))('start-position layout of real maps', () => {
  const files = existsSync(FIXTURES) ? readdirSync(FIXTURES).filter((f) => f.endsWith('.map')) : [];

  it.each(files)('%s: every start inside the picture, none on top of another', (file) => {
    const layout = startLayout(new Uint8Array(readFileSync(join(FIXTURES, file))));
    expect(layout).not.toBeNull();
    expect(layout!.points).toHaveLength(STARTS[file] ?? -1);
    for (const p of layout!.points) {
      expect(p.x).toBeGreaterThan(0);
      expect(p.x).toBeLessThan(1);
      expect(p.y).toBeGreaterThan(0);
      expect(p.y).toBeLessThan(1);
    }
    const distinct = new Set(layout!.points.map((p) => `${p.x.toFixed(3)},${p.y.toFixed(3)}`));
    expect(distinct.size).toBe(layout!.points.length);
  });
});
