import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import vm from "node:vm";
import { nkBytes } from "../src/host/nkbytes.js";
import { MODULE_FILE } from "../src/host/moduleload.js";
import type { Received } from "./helpers.js";

// The module's map writer and its starter pool, run where Nakama runs them: a context with the
// language's globals only. Results cross back as JSON so that they compare as plain values.
const m: Received = vm.createContext({});
new vm.Script(readFileSync(MODULE_FILE, "utf8")).runInContext(m);
const plain = (v: unknown): Received => JSON.parse(JSON.stringify(v));
const base64 = (bytes: Uint8Array) => nkBytes.base64Encode(bytes.slice().buffer);

// Unpacks LZO1X blocks ([packed size][plain size] then the data) with the module's own decoder.
function unlzo(packed: Uint8Array): Uint8Array {
  const parts: Uint8Array[] = [];
  for (let at = 0; at < packed.length; ) {
    const size = packed[at] | (packed[at + 1] << 8);
    const want = packed[at + 2] | (packed[at + 3] << 8);
    const out = new Uint8Array(want);
    assert.equal(m.lzoDecompress(packed, at + 4, at + 4 + size, want, out, 0), want, `block at ${at}`);
    parts.push(out);
    at += 4 + size;
  }
  return Buffer.concat(parts);
}

// LCW (format 80) blocks, decoded here: the engine's overlay packs.
function unlcw(packed: Uint8Array): Uint8Array {
  const out: number[] = [];
  for (let at = 0; at < packed.length; ) {
    const size = packed[at] | (packed[at + 1] << 8);
    const want = packed[at + 2] | (packed[at + 3] << 8);
    const start = out.length;
    let ip = at + 4;
    for (;;) {
      const c = packed[ip++];
      if (c === 0x80) break;
      if (c === 0xfe) {
        const n = packed[ip] | (packed[ip + 1] << 8);
        for (let k = 0; k < n; k++) out.push(packed[ip + 2]);
        ip += 3;
      } else if ((c & 0xc0) === 0x80) {
        for (let k = 0; k < (c & 0x3f); k++) out.push(packed[ip++]);
      } else assert.fail(`an LCW command the writer does not use: ${c}`);
    }
    assert.equal(ip, at + 4 + size, "the block ends where its size says");
    assert.equal(out.length - start, want, "the block holds what its size says");
    at += 4 + size;
  }
  return new Uint8Array(out);
}

// Where each byte differs from the one `dist` back, as the writer tells its packer.
const differsOf = (data: Uint8Array, dist: number) => [...data.keys()].filter((i) => i < dist || data[i] !== data[i - dist]);
const bytes = (...parts: number[][]) => new Uint8Array(parts.flat());
const run = (n: number, v: number) => Array<number>(n).fill(v);
const distinct = (n: number, from = 1) => Array.from({ length: n }, (_, i) => ((from + i) % 251) + 1);

describe("the map writer's packs", () => {
  it("packs LZO1X that the module's decoder reads back byte for byte", () => {
    const cases: [string, Uint8Array, number][] = [
      ["a single byte", bytes([7]), 1],
      ["two bytes", bytes([7, 9]), 3],
      ...[3, 4, 18, 19, 238, 239, 600].map((n): [string, Uint8Array, number] => [`${n} literals alone`, bytes(distinct(n)), 1]),
      // After a match, 1 to 3 literals ride in its low bits; 4 and more get their own count.
      ...[1, 2, 3, 4, 18, 19, 300].map((n): [string, Uint8Array, number] => [
        `${n} literals between matches`,
        bytes(run(10, 0), distinct(n, 40), run(10, 0), distinct(n, 90), run(10, 0)),
        1,
      ]),
      ...[3, 8, 9, 33, 34, 290, 600].map((n): [string, Uint8Array, number] => [`a match of ${n}`, bytes(distinct(4), run(n, 0), distinct(4, 9)), 1]),
      // Two bytes alike are no match: they stay literals.
      ["runs of two", bytes(distinct(3), [5, 5], distinct(3, 30), [6, 6], distinct(3, 60)), 1],
      ["a tile record's stride", new Uint8Array(Array.from({ length: 300 }, (_, i) => i).flatMap((i) => [i & 255, i >> 8, 7, 0, 0, 0, 0, 0, 0, 0, 0])), 11],
      ["the nearest far copy", bytes(distinct(2048), distinct(2048)), 2048],
      ["the first far copy", bytes(distinct(2049), distinct(2049)), 2049],
      ["blocks of 8192 that stand alone", new Uint8Array(20000).map((_, i) => (i % 97 < 50 ? 3 : i % 7)), 3],
    ];
    for (const [name, data, dist] of cases) {
      const packed = m.lzoPack(data, dist, differsOf(data, dist));
      assert.deepEqual([...unlzo(packed)], [...data], name);
    }
    // What repeats is copied: a kilobyte of one value packs into a few bytes.
    assert.ok(m.lzoPack(new Uint8Array(1024), 1, [0]).length < 32);
  });

  it("packs sparse overlay data as LCW that unpacks to every byte", () => {
    const cases: [string, number, number[], number[]][] = [
      ["nothing but the fill", 262144, [], []],
      ["single bytes", 20000, [0, 5, 8191, 8192, 19999], [1, 2, 3, 4, 5]],
      ["runs of one value, across a block's end", 20000, [8189, 8190, 8191, 8192, 8193, 100, 101, 102, 103].sort((a, b) => a - b), [9, 9, 9, 9, 7, 7, 7, 7, 7]],
      ["more than 63 values in a row", 9000, Array.from({ length: 200 }, (_, i) => 1000 + i), Array.from({ length: 200 }, (_, i) => i % 5)],
    ];
    for (const [name, size, places, values] of cases) {
      const want = new Uint8Array(size).fill(255);
      places.forEach((p, i) => (want[p] = values[i]));
      assert.deepEqual([...unlcw(m.lcwPackSparse(size, 255, places, values))], [...want], name);
    }
  });
});

// The sections of a map's INI text, each a list of its key=value pairs in order.
function sections(text: string): Map<string, [string, string][]> {
  const out = new Map<string, [string, string][]>();
  let current: [string, string][] = [];
  for (const line of text.split("\r\n")) {
    if (line.startsWith("[")) out.set(line.slice(1, -1), (current = []));
    else if (line.includes("=")) current.push([line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]);
  }
  return out;
}
const packOf = (s: Map<string, [string, string][]>, name: string) => Buffer.from(s.get(name)!.map(([, v]) => v).join(""), "base64");

describe("the starter pool's maps", () => {
  const pool = plain(m.STARTER_POOL);

  it("are the module's own reading of an uploaded map, with a preview, every tile and ore clear of the starts", () => {
    assert.deepEqual(
      pool.map((d: Received) => d.players),
      [2, 4, 6, 8],
    );
    for (const design of pool) {
      const written = m.writeMap(design, base64);
      const text: string = written.text;
      const name = design.name;
      // eslint-disable-next-line no-control-regex
      assert.match(text, /^[\x09\x0a\x0d\x20-\x7e]*$/, `${name}: plain ASCII`);
      assert.ok(text.length < 96 * 1024, `${name}: ${text.length} bytes`);
      assert.equal(m.writeMap(design, base64).text, text, `${name}: the same bytes every time`);

      // As an upload is read: starts, size, theater, tags, and a preview of 2 pixels a cell
      // across and 1 down.
      const file = new Uint8Array(Buffer.from(text, "latin1"));
      const header = m.readMapHeader(file, "", "");
      const { width, height } = design;
      assert.deepEqual(
        plain({ ...header, preview: null }),
        {
          name,
          players: design.players,
          width,
          height,
          theater: design.theater,
          game_modes: design.players > 2 ? ["standard", "teamgame"] : ["standard"],
          coop_ais: 0,
          coop_players: [],
          coop_enemies: 0,
          preview: null,
        },
        name,
      );
      assert.deepEqual([header.preview.width, header.preview.height], [width * 2, height], name);
      assert.equal(m.decodePreview(header.preview)?.length, width * 2 * height * 3, `${name}: the preview decodes`);

      // Every cell of the map's diamond once, clear ground at level 0.
      const ini = sections(text);
      const iso = unlzo(packOf(ini, "IsoMapPack5"));
      assert.equal(iso.length, height * (width * 2 - 1) * 11, `${name}: one record a cell`);
      const cells = new Set<number>();
      for (let at = 0; at < iso.length; at += 11) {
        const x = iso[at] | (iso[at + 1] << 8);
        const y = iso[at + 2] | (iso[at + 3] << 8);
        assert.ok(x + y > width && x + y <= width + height * 2 && Math.abs(x - y) < width, `${name}: ${x},${y} lies on the map`);
        assert.deepEqual([...iso.subarray(at + 4, at + 11)], [0, 0, 0, 0, 0, 0, 0], `${name}: ${x},${y} is clear`);
        cells.add(y * 512 + x);
      }
      assert.equal(cells.size, iso.length / 11, `${name}: no cell twice`);

      // Starts inside the playable area, on cells of the map, far apart.
      const local = ini.get("Map")!.find(([k]) => k === "LocalSize")![1].split(",").map(Number);
      const starts = ini.get("Waypoints")!.map(([k, v]) => [Number(k), Number(v) % 1000, Math.floor(Number(v) / 1000)]);
      assert.deepEqual(
        starts.map(([n]) => n),
        [...Array(design.players).keys()],
        name,
      );
      for (const [n, x, y] of starts) {
        assert.ok(cells.has(y * 512 + x), `${name}: start ${n} is a cell`);
        // Where the cell shows, in the units of Size and LocalSize.
        const sy = (x + y - width - 1) / 2;
        const sx = x - 1 - sy;
        assert.ok(sx >= local[0] + 3 && sx < local[0] + local[2] - 3 && sy >= local[1] + 3 && sy < local[1] + local[3] - 3, `${name}: start ${n} inside`);
        for (const [o, ox, oy] of starts) if (o > n) assert.ok(Math.hypot(ox - x, oy - y) >= 12, `${name}: starts ${n} and ${o} apart`);
      }

      // Ore (overlays 102 to 121) on cells of the map, dense 3 to 11, never within 4 cells of a start.
      const overlay = unlcw(packOf(ini, "OverlayPack"));
      const density = unlcw(packOf(ini, "OverlayDataPack"));
      assert.deepEqual([overlay.length, density.length], [262144, 262144], name);
      let ore = 0;
      for (let at = 0; at < overlay.length; at++) {
        if (overlay[at] === 255) {
          assert.equal(density[at], 0, `${name}: no density without ore`);
          continue;
        }
        ore++;
        const [x, y] = [at % 512, Math.floor(at / 512)];
        assert.ok(cells.has(at) && overlay[at] >= 102 && overlay[at] <= 121 && density[at] >= 3 && density[at] <= 11, `${name}: ore at ${x},${y}`);
        for (const [n, sx, sy] of starts) assert.ok(Math.hypot(sx - x, sy - y) > 4, `${name}: ore at ${x},${y} by start ${n}`);
      }
      assert.ok(ore >= design.players * 10, `${name}: ${ore} cells of ore`);
      assert.deepEqual(plain(written.starts), starts.map(([, x, y]) => ({ x, y })), name);
    }
  });
});

// Storage with versions, as Nakama keeps it: a write over a version that is not there (or "*"
// where an object is) refuses its whole batch.
function versionedNk() {
  const objects = new Map<string, { value: string; version: string }>();
  let versions = 0;
  const id = (o: Received) => `${o.collection}\u0000${o.key}\u0000${o.userId}`;
  const check = (o: Received) => {
    const held = objects.get(id(o));
    if ((o.version === "*" && held) || (o.version && o.version !== "*" && held?.version !== o.version)) {
      throw new Error("Storage write rejected - version check failed.");
    }
  };
  const nk = {
    ...nkBytes,
    uuidv4: randomUUID,
    objects,
    // Runs once before the next write of a "maps" record: another node's load meanwhile.
    beforeMapWrite: undefined as (() => void) | undefined,
    storageRead: (keys: Received[]) =>
      keys.flatMap((k) => {
        const held = objects.get(id(k));
        return held ? [{ collection: k.collection, key: k.key, userId: k.userId, value: JSON.parse(held.value), version: held.version }] : [];
      }),
    storageWrite: (writes: Received[]) => {
      const hook = writes.some((w) => w.collection === "maps") && nk.beforeMapWrite;
      if (hook) {
        nk.beforeMapWrite = undefined;
        hook();
      }
      writes.forEach(check);
      return writes.map((w) => {
        const version = `v${++versions}`;
        objects.set(id(w), { value: JSON.stringify(w.value), version });
        return { collection: w.collection, key: w.key, userId: w.userId, version };
      });
    },
    storageDelete: (keys: Received[]) => {
      keys.forEach(check);
      keys.forEach((k) => objects.delete(id(k)));
    },
  };
  return nk;
}

describe("storing the starter pool at load", () => {
  const logger = { info: () => {}, warn: () => {}, error: (f: string, ...a: unknown[]) => assert.fail(`logged an error: ${f} ${a.join(" ")}`), debug: () => {} };
  const load = (nk: Received, env: Record<string, string> = {}) => m.seedStarterPool({ env }, logger, nk);
  const records = (nk: ReturnType<typeof versionedNk>) =>
    [...nk.objects.entries()].filter(([k]) => k.startsWith("maps\u0000")).map(([, o]) => JSON.parse(o.value));
  const texts = plain(m.STARTER_POOL).map((d: Received) => m.writeMap(d, base64).text as string);
  const shaOf = (text: string) => nkBytes.sha256Hash(text);

  it("stores each map once as official, bytes and preview, though another node loads at the same time", () => {
    const nk = versionedNk();
    // The other node stores the whole pool between this one's first look and its first record.
    nk.beforeMapWrite = () => load(nk);
    load(nk);
    const stored = records(nk);
    assert.deepEqual(
      stored.map((r) => [r.name, r.players, r.official, r.public, r.has_thumb, r.uploader_id]).sort(),
      plain(m.STARTER_POOL).map((d: Received) => [d.name, d.players, true, true, true, ""]).sort(),
    );
    for (const text of texts) {
      const sha = shaOf(text);
      const kept = m.blobBytes(nk, { env: {} }, m.mapKey(sha));
      assert.equal(Buffer.from(kept).toString("latin1"), text, "the bytes of each record");
      assert.ok(m.blobBytes(nk, { env: {} }, m.thumbKey(sha, "png")), "its thumbnail");
    }
    // Every part a head names is there, and no part is left that no head names.
    const heads = [...nk.objects.entries()].filter(([k]) => k.startsWith("blobs\u0000")).flatMap(([, o]) => JSON.parse(o.value).parts.map((p: Received) => p.k));
    const parts = [...nk.objects.keys()].filter((k) => k.startsWith("blob_parts\u0000")).map((k) => k.split("\u0000")[1]);
    assert.deepEqual(new Set(heads), new Set(parts));
  });

  it("never stores it again, nor over a map it finds, and not at all when switched off", () => {
    const nk = versionedNk();
    load(nk, { KEST_STARTER_POOL: "0" });
    assert.equal(nk.objects.size, 0, "switched off");

    // A player's upload of the same bytes as one pool map is theirs, and stays as it is.
    const [meadow] = texts;
    const upload = { sha256: shaOf(meadow), name: "Mine", players: 2, official: false, public: false, uploader_id: "u1", status: "ready" };
    nk.storageWrite([{ collection: "maps", key: upload.sha256, userId: m.SYSTEM_USER, value: upload }]);
    load(nk);
    assert.deepEqual(records(nk).find((r) => r.sha256 === upload.sha256), upload);
    assert.equal(records(nk).filter((r) => r.official).length, texts.length - 1);

    // Once stored, a load changes nothing: an operator's unpublishing stands.
    const tundra = records(nk).find((r) => r.players === 6);
    nk.storageWrite([{ collection: "maps", key: tundra.sha256, userId: m.SYSTEM_USER, value: { ...tundra, official: false, public: false } }]);
    const before = JSON.stringify([...nk.objects.entries()]);
    load(nk);
    load(nk, { KEST_STARTER_POOL: "1" });
    assert.equal(JSON.stringify([...nk.objects.entries()]), before);
  });
});
