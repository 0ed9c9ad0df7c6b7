import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { describe, it } from "node:test";
import vm from "node:vm";
import { PNG } from "pngjs";
import { nkBytes } from "../src/host/nkbytes.js";
import { MODULE_FILE } from "../src/host/moduleload.js";
import type { Received } from "./helpers.js";
import { makeMap, packPreview } from "./mapmaker.js";

const sandbox: Received = vm.createContext({});
new vm.Script(readFileSync(MODULE_FILE, "utf8")).runInContext(sandbox);
const plain = (v: unknown): Received => JSON.parse(JSON.stringify(v));
const header = (b: Buffer, file = "", sha = "ab".repeat(32)): Received => {
  const h = plain(sandbox.readMapHeader([...b], file, sha));
  if (h && h.preview) h.preview = [h.preview.width, h.preview.height];
  return h;
};

describe("map header reading", () => {
  const cases: { name: string; map: Buffer; file?: string; want: Received }[] = [
    {
      name: "name, starts, size, theater, tags in tag order",
      map: makeMap({ name: "Twin Rivers", gameModes: "TeamGame, standard, nonsense", waypoints: { 0: 1, 1: 2, 2: 3 }, theater: "Snow" }),
      want: { name: "Twin Rivers", players: 3, width: 50, height: 60, theater: "SNOW", game_modes: ["standard", "teamgame"] },
    },
    {
      name: "no name: the uploaded file name without its extension",
      map: makeMap({}),
      file: "Desert Duel.MAP",
      want: { name: "Desert Duel", players: 2, game_modes: ["standard"] },
    },
    {
      name: "no name and no file name: the digest's first characters",
      map: makeMap({ name: "   " }),
      want: { name: "abababab" },
    },
    { name: "a Chinese name in UTF-8", map: makeMap({ name: "冰封王座 决战" }), want: { name: "冰封王座 决战" } },
    {
      name: "Windows-1252 text",
      map: Buffer.concat([Buffer.from("[Basic]\nName=Caf"), Buffer.from([0xe9, 0x20, 0x80, 0x0a]), makeMap({})]),
      want: { name: "Café €" },
    },
    {
      name: "starts stop at the first gap; -1 is no start",
      map: makeMap({ waypoints: { 0: 5, 1: 6, 2: 7, 4: 9 } }),
      want: { players: 3 },
    },
    { name: "-1 ends the count", map: makeMap({ waypoints: { 0: 5, 1: 6, 2: -1, 3: 7 } }), want: { players: 2 } },
    {
      name: "a declared 10 with all starts set gives 10",
      map: makeMap({ maxPlayers: 10, waypoints: Object.fromEntries([...Array(10).keys()].map((i) => [i, 100 + i])) }),
      want: { players: 10 },
    },
    {
      name: "a declared 10 with start 7 at 0 falls back to 8",
      map: makeMap({ maxPlayers: 10, waypoints: Object.fromEntries([...Array(10).keys()].map((i) => [i, i === 7 ? 0 : 100 + i])) }),
      want: { players: 8 },
    },
    {
      name: "odd spacing, comments and LF line ends",
      map: Buffer.from("[Basic]\n  Name =  Spaced Out ; a note\n[Map]\nSize = 0, 0, 40, 30\n Theater=Newurban\n[Waypoints]\n 0 = 12\n1=13 \n"),
      want: { name: "Spaced Out", width: 40, height: 30, theater: "NEWURBAN", players: 2 },
    },
    { name: "co-op tag", map: makeMap({ gameModes: "coop" }), want: { game_modes: ["cooperative"], coop_players: [] } },
    { name: "a preview is found", map: makeMap({ preview: { width: 2, height: 2, rgb: Array(12).fill(7) } }), want: { preview: [2, 2] } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const h = header(c.map, c.file);
      assert.ok(h, "a valid map");
      for (const [k, v] of Object.entries(c.want)) assert.deepEqual(h[k], v, k);
    });
  }

  const refused: { name: string; map: Buffer }[] = [
    { name: "one start", map: makeMap({ waypoints: { 0: 5 } }) },
    { name: "no [Map] section", map: Buffer.from("[Basic]\nName=x\n[Waypoints]\n0=1\n1=2\n") },
    { name: "an executable", map: Buffer.concat([Buffer.from("MZ\x90\x00\x03\x00\x00\x00"), makeMap({})]) },
    { name: "a zip", map: Buffer.concat([Buffer.from("PK\x03\x04\x14\x00\x00\x00"), makeMap({})]) },
    { name: "100 000 sections", map: Buffer.concat([makeMap({}), Buffer.from("[S]\n".repeat(100_000))]) },
    { name: "a size past the engine's largest map", map: makeMap({ size: "0,0,60000,60000" }) },
    { name: "a preview that claims 60000 × 60000", map: makeMap({ preview: { size: "0,0,60000,60000", pack: packPreview([1, 2, 3, 4, 5, 6]) } }) },
    { name: "nothing", map: Buffer.alloc(0) },
  ];
  for (const c of refused) it(`refuses ${c.name}`, () => assert.equal(sandbox.readMapHeader([...c.map], "", ""), null));

  const dir = new URL("../../../../shared/fixtures/maps/", import.meta.url);
  it("reads every player map of the shared fixtures into a sensible record", { skip: !existsSync(dir) }, () => {
    const want: Record<string, [number, string]> = {
      "blitz_yin_yang.map": [2, "TEMPERATE"],
      "frigid.map": [3, "SNOW"],
      "blitz_heck.map": [4, "SNOW"],
      "4_defend_liberty_dctanxman.map": [5, "NEWURBAN"],
      "blitz_mini_toe_3v3.map": [6, "DESERT"],
      "4_stomp_the_comp_dctanxman.map": [7, "TEMPERATE"],
      "blitz_mini_toe_landrush.map": [8, "DESERT"],
    };
    const files = readdirSync(dir).filter((f) => f.endsWith(".map"));
    assert.ok(files.length >= 7);
    for (const f of files) {
      const bytes = readFileSync(new URL(f, dir));
      const raw = sandbox.readMapHeader([...bytes], f, createHash("sha256").update(bytes).digest("hex"));
      const h = plain({ ...raw, preview: null });
      assert.ok(raw, f);
      if (want[f]) assert.deepEqual([h.players, h.theater], want[f], f);
      assert.ok(h.name.length > 0 && h.name.length <= 96, f);
      assert.ok(h.width > 0 && h.height > 0, f);
      assert.deepEqual(h.game_modes, ["standard"], f);
      // Every preview decodes to exactly the size it states.
      const pixels = sandbox.decodePreview(raw.preview);
      assert.equal(pixels?.length, raw.preview.width * raw.preview.height * 3, f);
    }
  });
});

describe("preview decoding", () => {
  const decode = (width: number, height: number, pack: string): number[] | null => {
    const out = sandbox.decodePreview({ width, height, pack });
    return out ? [...out] : null;
  };
  it("gives back the pixels a tiny preview was packed from, over several blocks", () => {
    const rgb = [...Array(3 * 100).keys()].map((i) => (i * 37) % 256);
    assert.deepEqual(decode(10, 10, packPreview(rgb)), rgb);
  });

  // LZO1X blocks by hand: literals, one match, the end marker.
  const references: { name: string; block: number[]; want: number[] }[] = [
    // Four literals, then "copy 3 from 4 back".
    { name: "a back reference", block: [21, 1, 2, 3, 4, 76, 0, 0x11, 0, 0], want: [1, 2, 3, 4, 1, 2, 3] },
    // Two literals, then "copy 5 from 2 back": the match repeats bytes it writes itself.
    { name: "a reference that overlaps what it writes", block: [19, 1, 2, 132, 0, 0x11, 0, 0], want: [1, 2, 1, 2, 1, 2, 1] },
  ];
  for (const c of references) {
    it(`follows ${c.name}`, () => {
      const packed = Uint8Array.from([c.block.length, 0, c.want.length, 0, ...c.block]);
      const out = new Uint8Array(c.want.length + 2);
      assert.equal(sandbox.lzoDecompress(packed, 4, packed.length, c.want.length, out, 1), 1 + c.want.length);
      assert.deepEqual([...out], [0, ...c.want, 0]);
    });
  }

  const broken: { name: string; pack: string; w: number; h: number }[] = [
    { name: "a reference before the start", w: 2, h: 1, pack: Buffer.from([10, 0, 6, 0, 21, 1, 2, 3, 4, 76, 9, 0x11, 0, 0]).toString("base64") },
    { name: "more pixels than stated", w: 1, h: 1, pack: packPreview([1, 2, 3, 4, 5, 6]) },
    { name: "fewer pixels than stated", w: 3, h: 3, pack: packPreview([1, 2, 3, 4, 5, 6]) },
    { name: "a cut block", w: 2, h: 1, pack: packPreview([1, 2, 3, 4, 5, 6]).slice(0, 8) },
    { name: "not base64", w: 2, h: 1, pack: "@@@@" },
  ];
  for (const c of broken) it(`refuses ${c.name}`, () => assert.equal(decode(c.w, c.h, c.pack), null));
});

describe("thumbnail PNG", () => {
  // Pixels the module's encoder must give back exactly, in shapes that reach each of its paths.
  const noise = (n: number, seed: number) => {
    let x = seed;
    return Array.from({ length: n }, () => ((x = (x * 1103515245 + 12345) % 2147483648), x >> 16) & 255);
  };
  // Flat terrain with a repeated feature: long matches, near and far (a row and more back).
  const terrain = (w: number, h: number) =>
    Array.from({ length: w * h }, (_, i) => {
      const x = i % w;
      const y = Math.floor(i / w);
      return x % 40 < 6 && y % 30 < 5 ? [200, 180, 40] : y < h / 2 ? [30, 90, 30] : [20, 40, 160];
    }).flat();
  const cases: { name: string; w: number; h: number; rgb: number[]; smallerThan?: number }[] = [
    { name: "one pixel", w: 1, h: 1, rgb: [1, 2, 3] },
    { name: "two by two", w: 2, h: 2, rgb: [255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30] },
    { name: "noise, all literals", w: 37, h: 23, rgb: noise(37 * 23 * 3, 7) },
    { name: "terrain of a usual preview", w: 300, h: 200, rgb: terrain(300, 200), smallerThan: (300 * 200 * 3) / 20 },
    { name: "a wide strip past the match window", w: 1024, h: 16, rgb: terrain(1024, 16) },
    // Past 64 K pixels the rows go in stored blocks (several of 64 KiB), unfiltered.
    { name: "a large preview, kept unpacked", w: 400, h: 300, rgb: noise(400 * 300 * 3, 3) },
  ];
  for (const c of cases) {
    it(`gives back the pixels of ${c.name}`, () => {
      const raw = Uint8Array.from([0, 0, 0, 0, ...c.rgb]);
      const bytes = Buffer.from(sandbox.pngEncode(c.w, c.h, raw, 4));
      // pngjs checks the signature, every chunk's CRC and, through zlib, the Adler-32.
      const png = PNG.sync.read(bytes);
      assert.deepEqual([png.width, png.height], [c.w, c.h]);
      const got: number[] = [];
      for (let i = 0; i < c.w * c.h; i++) got.push(...png.data.subarray(i * 4, i * 4 + 3));
      assert.deepEqual(got, c.rgb);
      if (c.smallerThan) assert.ok(bytes.length < c.smallerThan, `${bytes.length} bytes`);
    });
  }
});

describe("bytes", () => {
  it("reads base64url strictly", () => {
    const bytes = [0, 1, 250, 251, 252, 253, 254, 255];
    const text = Buffer.from(bytes).toString("base64url");
    assert.deepEqual([...sandbox.base64UrlDecode(text)], bytes);
    assert.equal(sandbox.base64UrlEncode(bytes), text);
    // The module's own reading, and the one it asks of the runtime (given here as the Node host's).
    assert.deepEqual([...sandbox.decodeB64Url(nkBytes, text)], bytes);
    for (const bad of ["AB+/", "AB==", "A", "AB C", "AQ=", "AR", "AB\nCD"]) {
      assert.equal(sandbox.base64UrlDecode(bad), null, bad);
      assert.equal(sandbox.decodeB64Url(nkBytes, bad), null, bad);
    }
  });
});
