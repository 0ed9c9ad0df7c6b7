import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import { PNG } from "pngjs";
import { openDatabase } from "../src/host/db.js";
import type { StorageRow } from "../src/host/nkrows.js";
import type { Service } from "../src/host/service.js";
import {
  clientFor,
  errorKey,
  importMap,
  keyOf,
  nodeOnly,
  onNakama,
  OperatorRefusal,
  operatorRpc,
  register,
  signedIn,
  startTestService,
  type Player,
  type Received,
} from "./helpers.js";
import { makeMap, sha256 } from "./mapmaker.js";
import { assertWire } from "./wireshape.js";

const MiB = 1048576;
const SYSTEM_USER = "00000000-0000-0000-0000-000000000000";

const rpc = async (client: Client, p: Player, id: string, body: object): Promise<Received> =>
  (await client.rpc(p.session, id, body)).payload;

// A map of about `bytes` bytes: a real header and comment lines to fill.
function bigMap(bytes: number, name: string): Buffer {
  const line = "; " + "x".repeat(97) + "\r\n";
  return makeMap({ name, extra: line.repeat(Math.ceil(bytes / line.length)) });
}

async function upload(client: Client, p: Player, bytes: Buffer, name = ""): Promise<Received> {
  const sha = sha256(bytes);
  let last = await rpc(client, p, "map.begin", { sha256: sha, byte_length: bytes.length, name });
  for (let at = last.received; last.status !== "ready" && at < bytes.length; at += MiB) {
    last = await rpc(client, p, "map.chunk", { sha256: sha, offset: at, data: bytes.subarray(at, at + MiB).toString("base64url") });
  }
  return last;
}

const READS_SQLITE = nodeOnly("reads the host's storage rows");
const SETS_STORAGE = nodeOnly("sets up state through the host's nk calls");

// The blobs the Node host keeps as files in its data folder, by key; upload parts that no open
// upload names; writes left unfinished; and blob rows still in storage (all bytes are files).
function storedBlobs(service: Service): { keys: string[]; orphans: string[]; unfinished: string[]; rows: string[] } {
  const group = service.groups[0];
  const keys = group.blobs.keys();
  const named = new Set<string>();
  for (const row of group.store.db.prepare("SELECT key, user_id, value FROM storage WHERE collection = 'map_uploads'").all() as StorageRow[]) {
    for (const offset of (JSON.parse(row.value) as { parts: number[] }).parts) named.add(`uploads/${row.user_id}/${row.key}/${offset}`);
  }
  return {
    keys,
    orphans: keys.filter((k) => k.startsWith("uploads/") && !named.has(k)),
    unfinished: group.blobs.unfinished(),
    rows: group.store.db.prepare("SELECT key FROM storage WHERE collection IN ('blobs', 'blob_parts')").pluck().all() as string[],
  };
}

// Whether the service keeps a blob under the key, read where each host keeps them: the Node host's
// files, or Nakama's storage objects through its console (the login scripts/nakama.sh
// wrote for the stack in NAKAMA_DATA, which scripts/test-nakama.sh sets).
async function blobKept(service: Service, key: string): Promise<boolean> {
  if (!onNakama) return storedBlobs(service).keys.includes(key);
  const data = process.env.NAKAMA_DATA;
  assert.ok(data, "NAKAMA_DATA: the stack's folder, for its console login");
  const secrets = readFileSync(join(data, "run/secrets.yml"), "utf8");
  const field = (name: string) => new RegExp(`^\\s*${name}: *"(.*)"`, "m").exec(secrets.slice(secrets.indexOf("console:")))![1];
  const console = `http://127.0.0.1:${Number(new URL(service.nodes[0].url).port) + 6}/v2/console`;
  const login = await fetch(`${console}/authenticate`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: field("username"), password: field("password") }),
  });
  assert.equal(login.status, 200, "the console login");
  const { token } = (await login.json()) as { token: string };
  const query = new URLSearchParams({ collection: "blobs", key, user_id: SYSTEM_USER });
  const listed = await fetch(`${console}/storage?${query}`, { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(listed.status, 200, "the console's storage list");
  const { objects = [] } = (await listed.json()) as { objects?: { key: string }[] };
  return objects.some((o) => o.key === key);
}

// A map with a large preview of noise no encoder packs; pixel i is `noise(i)`.
const noise = (i: number): number[] => [(i * 7919) & 255, (i * 104729) & 255, (i >> 10) & 255];
function largePreviewMap(name: string, width: number, height: number): Buffer {
  const rgb: number[] = [];
  for (let i = 0; i < width * height; i++) rgb.push(...noise(i));
  return makeMap({ name, preview: { width, height, rgb } });
}

// Checks of what the Node host stored, beside the protocol's own checks.
const onNode = (check: () => void): void => {
  if (!onNakama) check();
};

// The map by a fresh ticket and by ranges of every kind, each byte checked.
async function assertDownloads(base: string, client: Client, p: Player, bytes: Buffer): Promise<void> {
  const sha = sha256(bytes);
  const ticket = await rpc(client, p, "map.ticket", { sha256: sha });
  const url = base + ticket.url;
  const res = await fetch(url);
  assert.equal(res.status, 200);
  assert.deepEqual(
    ["content-type", "content-length", "cache-control", "content-disposition"].map((h) => res.headers.get(h)),
    ["application/octet-stream", String(bytes.length), "no-store", `attachment; filename="${sha}.map"`],
  );
  assert.ok(Buffer.from(await res.arrayBuffer()).equals(bytes), "the file by ticket");
  assert.equal((await fetch(url)).status, 404, "a ticket serves once");

  // A range of the file by ticket (a fresh one each: a ticket serves once; asked by a player of
  // their own, whose calls leave the caller's allowance as it was). nginx in front of Nakama may
  // answer the whole file instead, which HTTP allows.
  const asker = await register(client);
  const n = bytes.length;
  const mid = Math.min(MiB, n >> 1);
  const byRange: { range: string; want: [number, number] | "unsatisfiable" | "whole" }[] = [
    { range: "bytes=0-0", want: [0, 1] },
    { range: `bytes=${mid - 5}-${mid + 4}`, want: [mid - 5, mid + 5] },
    { range: `bytes=${n - 10}-`, want: [n - 10, n] },
    { range: "bytes=-7", want: [n - 7, n] },
    { range: `bytes=${n - 3}-${n + 100}`, want: [n - 3, n] },
    { range: `bytes=${n}-`, want: "unsatisfiable" },
    { range: "bytes=5-2", want: "whole" },
    { range: "bytes=0-1,4-5", want: "whole" },
  ];
  for (const c of byRange) {
    const r = await fetch(base + (await rpc(client, asker, "map.ticket", { sha256: sha })).url, { headers: { Range: c.range } });
    const body = Buffer.from(await r.arrayBuffer());
    if (c.want === "whole" || (onNakama && r.status === 200)) {
      assert.deepEqual([r.status, body.equals(bytes)], [200, true], c.range);
    } else if (c.want === "unsatisfiable") {
      assert.deepEqual([r.status, r.headers.get("content-range")], [416, `bytes */${n}`], c.range);
    } else {
      const [from, to] = c.want;
      assert.deepEqual([r.status, r.headers.get("content-range"), r.headers.get("content-length")], [206, `bytes ${from}-${to - 1}/${n}`, String(to - from)], c.range);
      assert.ok(body.equals(bytes.subarray(from, to)), c.range);
    }
  }

  // The launcher's steps of 1 MiB, then ranges that start or end inside the stored parts.
  const parts: Buffer[] = [];
  for (let offset = 0; ; ) {
    const r = await rpc(client, p, "map.download", { sha256: sha, offset, length: MiB });
    const data = Buffer.from(r.data, "base64url");
    parts.push(data);
    offset += data.length;
    assert.equal(r.complete, offset === bytes.length);
    if (r.complete) break;
  }
  assert.equal(parts.length, Math.ceil(bytes.length / MiB));
  assert.ok(Buffer.concat(parts).equals(bytes), "the file by steps");
  const ranges = [
    [MiB - 5, 10],
    [3, MiB],
    [MiB + 3, MiB - 3],
    [2 * MiB + 1, 4],
    [n - 7, 7],
    [n - 1, MiB],
  ].filter(([offset]) => offset >= 0 && offset < n);
  for (const [offset, length] of ranges) {
    const r = await rpc(client, p, "map.download", { sha256: sha, offset, length });
    assert.ok(Buffer.from(r.data, "base64url").equals(bytes.subarray(offset, offset + length)), `${length} bytes at ${offset}`);
    assert.equal(r.complete, offset + length >= n, `${length} bytes at ${offset}`);
  }
}

describe("maps through nakama-js", () => {
  let service: Service;
  let client: Client;
  let a: Player;
  let b: Player;
  before(async () => {
    service = await startTestService();
    ({ client, players: [a, b] } = await signedIn(service, 2));
  });
  after(() => service.close());

  it("uploads 8 MiB in 1 MiB chunks, resumes after an interruption, then downloads byte-exact by ticket and by ranges", async () => {
    const bytes = bigMap(8 * MiB - 4096, "Long Haul");
    assert.ok(bytes.length > 8 * MiB - 8192 && bytes.length <= 8 * MiB);
    const sha = sha256(bytes);
    assert.deepEqual(await rpc(client, a, "map.begin", { sha256: sha, byte_length: bytes.length, name: "long.map" }), {
      received: 0,
      status: "uploading",
    });
    const first = await rpc(client, a, "map.chunk", { sha256: sha, offset: 0, data: bytes.subarray(0, MiB).toString("base64url") });
    assert.deepEqual(first, { status: "uploading", received: MiB });
    // Half a map is in no list and nobody else's map.get.
    assert.deepEqual((await rpc(client, a, "map.list", {})).maps, []);
    assert.equal(await keyOf(client.rpc(b.session, "map.get", { sha256: sha })), "not_found");
    assert.equal((await rpc(client, a, "map.get", { sha256: sha })).status, "uploading");
    // The launcher starts over after a break: begin tells it where to go on.
    assert.deepEqual(await rpc(client, a, "map.begin", { sha256: sha, byte_length: bytes.length }), { received: MiB, status: "uploading" });
    // A chunk at the wrong place is refused and changes nothing.
    assert.equal(
      await keyOf(client.rpc(a.session, "map.chunk", { sha256: sha, offset: 0, data: bytes.subarray(0, MiB).toString("base64url") })),
      "map_offset",
    );
    const done = await upload(client, a, bytes);
    assertWire("MapUpload", done);
    assertWire("LibraryMap", done.map);
    assert.equal(done.status, "ready");
    assert.equal(done.map.name, "Long Haul");
    assert.equal(done.map.byte_length, bytes.length);
    onNode(() => assert.deepEqual(storedBlobs(service).keys.filter((k) => k.startsWith("uploads/")), [], "the parts are the map's once joined"));

    const record = await rpc(client, b, "map.get", { sha256: sha });
    assertWire("LibraryMap", record);
    assert.deepEqual([record.status, record.byte_length, record.players, record.uploader, record.mine], ["ready", bytes.length, 2, a.name, false]);
    await assertDownloads(service.nodes[0].url, client, b, bytes);
  });

  it("keeps answering others while an 8 MiB upload's parts are decoded, hashed and read", SETS_STORAGE, async () => {
    const bytes = bigMap(8 * MiB - 4096, "Busy Loop");
    const sha = sha256(bytes);
    const nk = service.groups[0].runtime!.nk("local") as Received;
    const read = nk.storageRead;
    const order: string[] = [];
    let armed = -1;
    // As each part's call starts on the service, someone else asks for something small.
    nk.storageRead = (keys: Received[]) => {
      if (armed >= 0 && keys[0]?.collection === "map_uploads") {
        const n = armed;
        armed = -1;
        void fetch(service.nodes[0].url + "/healthcheck").then(() => order.push(`ping ${n}`));
      }
      return read(keys);
    };
    try {
      await rpc(client, b, "map.begin", { sha256: sha, byte_length: bytes.length });
      let last: Received = {};
      for (let at = 0, n = 0; at < bytes.length; at += MiB, n++) {
        armed = n;
        last = await rpc(client, b, "map.chunk", { sha256: sha, offset: at, data: bytes.subarray(at, at + MiB).toString("base64url") });
        order.push(`part ${n}`);
      }
      assert.equal(last.status, "ready");
    } finally {
      nk.storageRead = read;
    }
    // Every small request was answered while the part it met was still being worked on.
    const expected = Array.from({ length: 8 }, (_, n) => [`ping ${n}`, `part ${n}`]).flat();
    assert.deepEqual(order, expected);
  });

  it("refuses a whole upload whose digest does not match, keeping no byte", async () => {
    const bytes = makeMap({ name: "Liar" });
    const claimed = sha256(Buffer.from("something else"));
    await rpc(client, a, "map.begin", { sha256: claimed, byte_length: bytes.length });
    assert.equal(
      await keyOf(client.rpc(a.session, "map.chunk", { sha256: claimed, offset: 0, data: bytes.toString("base64url") })),
      "map_digest",
    );
    assert.equal(await keyOf(client.rpc(a.session, "map.get", { sha256: claimed })), "not_found");
    onNode(() => assert.ok(!storedBlobs(service).keys.some((k) => k.includes(claimed))));
  });

  it("checks the digest of a file sent in parts as the parts come: a wrong part, a part sent again, parts out of order", async () => {
    // Steps: the part's offset, whether one letter of a comment line in it is changed (the same
    // length), and the answer's status or refusal key.
    const cases: { name: string; steps: [number, boolean, string][] }[] = [
      { name: "a wrong last part", steps: [[0, false, "uploading"], [MiB, false, "uploading"], [2 * MiB, true, "map_digest"]] },
      { name: "a wrong first part", steps: [[0, true, "uploading"], [MiB, false, "uploading"], [2 * MiB, false, "map_digest"]] },
      {
        name: "a part sent again, then the rest",
        steps: [[0, false, "uploading"], [MiB, false, "uploading"], [MiB, false, "map_offset"], [0, false, "map_offset"], [2 * MiB, false, "ready"]],
      },
      {
        name: "the last part first, then in order",
        steps: [[2 * MiB, false, "map_offset"], [0, false, "uploading"], [2 * MiB, false, "map_offset"], [MiB, false, "uploading"], [2 * MiB, false, "ready"]],
      },
    ];
    for (const c of cases) {
      const bytes = bigMap(2.5 * MiB, c.name);
      const sha = sha256(bytes);
      const changed = Buffer.from(bytes);
      const part = (at: number, wrong: boolean) => {
        const from = wrong ? changed : bytes;
        if (wrong) changed[changed.indexOf("x", at + 1000)] = "y".charCodeAt(0);
        return from.subarray(at, at + MiB).toString("base64url");
      };
      assert.equal((await rpc(client, a, "map.begin", { sha256: sha, byte_length: bytes.length })).received, 0, c.name);
      for (const [offset, wrong, key] of c.steps) {
        const call = client.rpc(a.session, "map.chunk", { sha256: sha, offset, data: part(offset, wrong) });
        const got = key === "uploading" || key === "ready" ? ((await call).payload as Received).status : await keyOf(call);
        assert.equal(got, key, `${c.name}: offset ${offset}`);
      }
      if (c.steps[c.steps.length - 1][2] === "map_digest") {
        assert.equal(await keyOf(client.rpc(a.session, "map.get", { sha256: sha })), "not_found", c.name);
        onNode(() => assert.ok(!storedBlobs(service).keys.some((k) => k.includes(sha)), c.name));
        // The refused upload is gone: a new one starts at 0 and goes through.
        assert.equal((await upload(client, a, bytes)).status, "ready", c.name);
      }
      await assertDownloads(service.nodes[0].url, client, b, bytes);
    }
  });

  it("takes a map that is no UTF-8 (Windows-1252) with its digest checked as any other's", async () => {
    // "Café" with é as the single byte 0xE9.
    const utf8 = makeMap({ name: "Café du Nord" });
    const at = utf8.indexOf(Buffer.from("é"));
    const bytes = Buffer.concat([utf8.subarray(0, at), Buffer.from([0xe9]), utf8.subarray(at + 2)]);
    const done = await upload(client, a, bytes);
    assert.deepEqual([done.status, done.map.name, done.map.byte_length], ["ready", "Café du Nord", bytes.length]);
    await assertDownloads(service.nodes[0].url, client, b, bytes);
    const claimed = sha256(utf8);
    await rpc(client, a, "map.begin", { sha256: claimed, byte_length: bytes.length });
    assert.equal(await keyOf(client.rpc(a.session, "map.chunk", { sha256: claimed, offset: 0, data: bytes.toString("base64url") })), "map_digest");
  });

  it("answers a 4xx key for bad input and stores nothing", async () => {
    const exe = Buffer.concat([Buffer.from("MZ\x90\x00"), Buffer.alloc(60, 1)]);
    const zip = Buffer.concat([Buffer.from("PK\x03\x04"), makeMap({})]);
    const sections = Buffer.concat([makeMap({}), Buffer.from("[S]\n".repeat(100_000))]);
    const hugePreview = makeMap({ preview: { size: "0,0,60000,60000", pack: "AAAA" } });
    const badPreview = makeMap({ preview: { size: "0,0,4,4", pack: "EQAAAAAA" } });
    const good = sha256(makeMap({ name: "fine" }));
    const cases: { name: string; id: string; body: object; key: string }[] = [
      { name: "an upper-case digest", id: "map.begin", body: { sha256: good.toUpperCase(), byte_length: 10 }, key: "invalid_request" },
      { name: "a short digest", id: "map.get", body: { sha256: "ab" }, key: "invalid_request" },
      { name: "a digest that is no text", id: "map.ticket", body: { sha256: 7 }, key: "invalid_request" },
      { name: "a negative size", id: "map.begin", body: { sha256: good, byte_length: -1 }, key: "invalid_request" },
      { name: "more than 8 MiB", id: "map.begin", body: { sha256: good, byte_length: 8 * MiB + 1 }, key: "map_too_large" },
      { name: "a chunk with no upload", id: "map.chunk", body: { sha256: good, offset: 0, data: "AAAA" }, key: "invalid_map_chunk" },
      { name: "a negative offset", id: "map.chunk", body: { sha256: good, offset: -5, data: "AAAA" }, key: "invalid_request" },
      { name: "a chunk past 1 MiB", id: "map.chunk", body: { sha256: good, offset: 0, data: "A".repeat(1_500_000) }, key: "invalid_map_chunk" },
      { name: "a download past 1 MiB", id: "map.download", body: { sha256: good, offset: 0, length: MiB + 1 }, key: "invalid_request" },
      { name: "an unknown library scope", id: "map.library", body: { scope: "everyone" }, key: "invalid_request" },
      { name: "a list limit past 100", id: "map.list", body: { limit: 101 }, key: "invalid_request" },
      { name: "an unknown tag", id: "map.list", body: { mode: "chess" }, key: "invalid_request" },
    ];
    for (const c of cases) assert.equal(await keyOf(client.rpc(b.session, c.id, c.body)), c.key, c.name);

    // Bytes that are no map of the engine: refused at the last chunk, every part removed.
    const before = onNakama ? [] : storedBlobs(service).keys;
    const maps: [string, Buffer][] = [
      ["an executable", exe],
      ["a zip", zip],
      ["100 000 sections", sections],
      ["a preview of 60000 × 60000", hugePreview],
      ["a preview that does not decode", badPreview],
    ];
    for (const [name, bytes] of maps) {
      assert.equal(await keyOf(upload(client, b, bytes)), "invalid_map", name);
      assert.equal(await keyOf(client.rpc(b.session, "map.get", { sha256: sha256(bytes) })), "not_found", name);
    }
    onNode(() => assert.deepEqual(storedBlobs(service).keys, before));

    // Invalid base64url in an open upload: refused, and the upload still waits at 0.
    const sha = sha256(makeMap({ name: "patient" }));
    await rpc(client, b, "map.begin", { sha256: sha, byte_length: 100 });
    assert.equal(await keyOf(client.rpc(b.session, "map.chunk", { sha256: sha, offset: 0, data: "ab+/" })), "invalid_map_chunk");
    assert.equal((await rpc(client, b, "map.begin", { sha256: sha, byte_length: 100 })).received, 0);
    // 10 MB of base64 never reaches the module.
    const huge = await fetch(`${service.nodes[0].url}/v2/rpc/map.chunk`, {
      method: "POST",
      headers: { Authorization: `Bearer ${b.session.token}` },
      body: JSON.stringify(JSON.stringify({ sha256: sha, offset: 0, data: "A".repeat(10_000_000) })),
    });
    assert.equal(huge.status, 413);
    // A part's payload that is no JSON object is the module's to refuse, as on Nakama.
    for (const body of ["[1]", "not json", '"text"']) {
      const res = await fetch(`${service.nodes[0].url}/v2/rpc/map.chunk`, {
        method: "POST",
        headers: { Authorization: `Bearer ${b.session.token}` },
        body: JSON.stringify(body),
      });
      assert.equal(res.status, 400, body);
      assert.equal(errorKey((await res.json()) as Received), "invalid_request", body);
    }
  });

  it("bounds unfinished uploads and uploads begun per hour, per user", SETS_STORAGE, async () => {
    const { players: [c, d] } = await signedIn(service, 2);
    for (let i = 0; i < 3; i++) await rpc(client, c, "map.begin", { sha256: sha256(Buffer.from([i])), byte_length: 100 });
    assert.equal(await keyOf(client.rpc(c.session, "map.begin", { sha256: sha256(Buffer.from([9])), byte_length: 100 })), "rate_limited");
    // 30 begun within the hour: the 31st waits.
    const nk = service.groups[0].runtime!.nk("local") as Received;
    nk.storageWrite([{ collection: "map_rate", key: "uploads", userId: d.id, value: { since: Date.now() - 60_000, count: 30 } }]);
    assert.equal(await keyOf(client.rpc(d.session, "map.begin", { sha256: sha256(Buffer.from([7])), byte_length: 100 })), "rate_limited");
    nk.storageWrite([{ collection: "map_rate", key: "uploads", userId: d.id, value: { since: Date.now() - 3_700_000, count: 30 } }]);
    assert.equal((await rpc(client, d, "map.begin", { sha256: sha256(Buffer.from([7])), byte_length: 100 })).status, "uploading");
  });

  it("refuses a ticket past its minute", SETS_STORAGE, async () => {
    const bytes = makeMap({ name: "Late" });
    await upload(client, a, bytes);
    const ticket = await rpc(client, a, "map.ticket", { sha256: sha256(bytes) });
    const key = new URL(ticket.url, "http://x").searchParams.get("ticket");
    const nk = service.groups[0].runtime!.nk("local") as Received;
    const [row] = nk.storageRead([{ collection: "map_tickets", key, userId: SYSTEM_USER }]);
    nk.storageWrite([{ collection: "map_tickets", key, userId: SYSTEM_USER, value: { ...row.value, expires: Date.now() - 1 } }]);
    assert.equal((await fetch(service.nodes[0].url + ticket.url)).status, 404);
  });

  it("serves the map's own preview as a PNG for the page, made once, and 404 without one", async () => {
    const [w, h] = [48, 30];
    // A river across plain ground, as previews are: long runs the encoder packs.
    const rgb = Array.from({ length: w * h }, (_, i) => (Math.abs((i % w) - Math.floor(i / w)) < 3 ? [20, 60, 200] : [40, 120 + (i % 7), 40])).flat();
    const withPreview = makeMap({ name: "Pictured", preview: { width: w, height: h, rgb } });
    await upload(client, a, withPreview);
    const sha = sha256(withPreview);
    const url = `${service.nodes[0].url}/kest/maps/thumb?sha256=${sha}&cors=1`;
    const res = await fetch(url);
    assert.equal(res.status, 200);
    const bytes = Buffer.from(await res.arrayBuffer());
    assert.deepEqual(
      ["content-type", "content-length", "cache-control", "access-control-allow-origin"].map((k) => res.headers.get(k)),
      ["image/png", String(bytes.length), "public, max-age=86400, immutable", "*"],
    );
    const png = PNG.sync.read(bytes);
    assert.deepEqual([png.width, png.height], [w, h]);
    const pixels: number[] = [];
    for (let i = 0; i < w * h; i++) pixels.push(...png.data.subarray(i * 4, i * 4 + 3));
    assert.deepEqual(pixels, rgb);
    assert.ok(bytes.length < rgb.length / 4, `${bytes.length} bytes for ${rgb.length} of pixels`);
    onNode(() => assert.ok(storedBlobs(service).keys.includes(`thumbs/${sha}.png`), "the PNG is kept"));
    assert.ok(Buffer.from(await (await fetch(url)).arrayBuffer()).equals(bytes), "the kept PNG");

    const plain = makeMap({ name: "Unpictured" });
    await upload(client, a, plain);
    assert.equal((await fetch(`${service.nodes[0].url}/kest/maps/thumb?sha256=${sha256(plain)}&cors=1`)).status, 404);
    assert.equal((await fetch(`${service.nodes[0].url}/kest/maps/thumb?sha256=nope`)).status, 400);
    assert.equal((await fetch(`${service.nodes[0].url}/kest/maps/file?ticket=nope`)).status, 400);
    assert.equal((await fetch(`${service.nodes[0].url}/kest/maps/file?ticket=${"0".repeat(64)}`)).status, 404);
    // The procedures behind these paths are the HTTP side's: a signed-in player is refused them.
    const ticket = new URL((await rpc(client, a, "map.ticket", { sha256: sha256(plain) })).url, "http://x").searchParams.get("ticket");
    assert.equal(await keyOf(client.rpc(a.session, "kest.map_thumb", { sha256: sha })), "forbidden");
    assert.equal(await keyOf(client.rpc(a.session, "kest.map_file", { ticket })), "forbidden");
  });

  // The two ways in: a player's upload, an operator's import (private: no room or queue sees it).
  const ways: [string, (bytes: Buffer) => Promise<Received>][] = [
    ["a player's upload", (bytes) => upload(client, a, bytes)],
    ["an operator's import", (bytes) => importMap(service.nodes[0], bytes, "private")],
  ];

  it("keeps a map's thumbnail from its last part on, before anyone asks for it, a large preview scaled down", async () => {
    // Nakama's interpreter reads a preview of noise slowly: on a busy machine the last part may
    // outlast the client's usual 7 s, and what is checked here is what it keeps, not how fast.
    const patient = clientFor(service.nodes[0], undefined, 60_000);
    const sends: [string, (bytes: Buffer) => Promise<Received>][] = [
      ["a player's upload", (bytes) => upload(patient, a, bytes)],
      ["an operator's import", ways[1][1]],
    ];
    for (const [way, send] of sends) {
      // 640 by 400: a thumbnail of 256 by 160, each of its pixels the preview's nearest one.
      const bytes = largePreviewMap(`Big picture ${way}`, 640, 400);
      const sha = sha256(bytes);
      assert.equal((await send(bytes)).status, "ready", way);
      assert.deepEqual(
        [await blobKept(service, `thumbs/${sha}.png`), await blobKept(service, `thumbs/${sha}.rgb`)],
        [true, false],
        `${way}: the PNG is kept, and no raw pixels to make it from later`,
      );
      const res = await fetch(`${service.nodes[0].url}/kest/maps/thumb?sha256=${sha}`);
      assert.equal(res.status, 200, way);
      const png = PNG.sync.read(Buffer.from(await res.arrayBuffer()));
      const at = (x: number, y: number) => [...png.data.subarray((y * 256 + x) * 4, (y * 256 + x) * 4 + 3)];
      const samples = [[0, 0], [1, 0], [255, 0], [0, 1], [100, 77], [255, 159]];
      assert.deepEqual(
        [png.width, png.height, ...samples.map(([x, y]) => at(x, y))],
        [256, 160, ...samples.map(([x, y]) => noise(Math.floor((y * 400) / 160) * 640 + Math.floor((x * 640) / 256)))],
        way,
      );
    }
  });

  it("answers others while a last part reads a large preview and makes its thumbnail", SETS_STORAGE, async () => {
    for (const [way, send] of ways) {
      const bytes = largePreviewMap(`Off the loop ${way}`, 1024, 1024);
      const nk = service.groups[0].runtime!.nk("local") as Received;
      const read = nk.storageRead;
      const order: string[] = [];
      // As the last part's call reads the open upload, someone else asks for something small.
      nk.storageRead = (keys: Received[]) => {
        const rows = read(keys);
        const open = keys[0]?.collection === "map_uploads" ? rows[0]?.value : undefined;
        if (open && open.received > 0 && open.byte_length - open.received <= MiB && !order.length) {
          order.push("last part begun");
          void fetch(service.nodes[0].url + "/healthcheck").then(() => order.push("ping"));
        }
        return rows;
      };
      try {
        assert.equal((await send(bytes)).status, "ready", way);
        order.push("last part");
      } finally {
        nk.storageRead = read;
      }
      assert.deepEqual(order, ["last part begun", "ping", "last part"], way);
    }
  });

  it("makes a map everyone's own who uploaded it, while its record stays the first uploader's", SETS_STORAGE, async () => {
    const { players: [first, second, stranger] } = await signedIn(service, 3);
    const nk = service.groups[0].runtime!.nk("local") as Received;
    const stored = (sha: string) => nk.storageRead([{ collection: "maps", key: sha, userId: SYSTEM_USER }])[0].value;
    const ownNames = async (p: Player, id: "map.list" | "map.library") =>
      (await rpc(client, p, id, id === "map.library" ? { scope: "mine" } : {})).maps.map((m: Received) => m.name);
    // How the second player's copy reaches the service.
    const cases: { name: string; bytes: Buffer; send: (sha: string, bytes: Buffer) => Promise<Received> }[] = [
      {
        name: "begun after the first upload was done",
        bytes: bigMap(1.5 * MiB, "Twice Sent"),
        send: async (sha, bytes) => {
          await upload(client, first, bytes);
          return rpc(client, second, "map.begin", { sha256: sha, byte_length: bytes.length });
        },
      },
      {
        name: "begun alongside, its next part after the first upload was done",
        bytes: bigMap(1.5 * MiB, "Raced"),
        send: async (sha, bytes) => {
          await rpc(client, first, "map.begin", { sha256: sha, byte_length: bytes.length });
          await rpc(client, second, "map.begin", { sha256: sha, byte_length: bytes.length });
          await rpc(client, second, "map.chunk", { sha256: sha, offset: 0, data: bytes.subarray(0, MiB).toString("base64url") });
          await upload(client, first, bytes);
          return rpc(client, second, "map.chunk", { sha256: sha, offset: MiB, data: bytes.subarray(MiB).toString("base64url") });
        },
      },
    ];
    for (const c of cases) {
      const sha = sha256(c.bytes);
      const answer = await c.send(sha, c.bytes);
      assert.deepEqual([answer.status, answer.received, answer.map?.mine], ["ready", c.bytes.length, true], c.name);
      const record = stored(sha);
      assert.deepEqual([record.uploader_id, record.byte_length], [first.id, c.bytes.length], c.name);
      for (const p of [first, second]) {
        assert.ok((await ownNames(p, "map.library")).includes(answer.map.name), `${c.name}: own maps of ${p.name}`);
        assert.ok((await ownNames(p, "map.list")).includes(answer.map.name), `${c.name}: picker of ${p.name}`);
        assert.equal((await rpc(client, p, "map.get", { sha256: sha })).mine, true, c.name);
      }
      // Sending it again changes nothing, and nobody else gains it.
      await upload(client, second, c.bytes);
      assert.deepEqual(stored(sha), record, c.name);
      assert.ok(!(await ownNames(stranger, "map.list")).includes(answer.map.name), c.name);
      assert.equal((await rpc(client, stranger, "map.get", { sha256: sha })).mine, false, c.name);
      assert.equal((await rpc(client, second, "map.get", { sha256: sha })).uploader, first.name, c.name);
    }
    // The race left no half upload of the second player behind.
    assert.ok(!storedBlobs(service).keys.some((k) => k.startsWith(`uploads/${second.id}/`)));
    assert.deepEqual(nk.storageList(second.id, "map_uploads", 10, "").objects ?? [], []);
    assert.equal((await rpc(client, second, "map.library", { scope: "mine" })).total, 2);
  });

  it("lists what the caller may see: search in Chinese, tags, scopes, sorts and totals", async () => {
    const { players: [u, v] } = await signedIn(service, 2);
    const mine = [
      makeMap({ name: "冰封王座 决战", gameModes: "teamgame", waypoints: { 0: 1, 1: 2, 2: 3, 3: 4 } }),
      makeMap({ name: "Frozen Throne", theater: "SNOW" }),
      makeMap({ name: "Sand Castle 冰封", gameModes: "megawealth" }),
    ];
    for (const m of mine) await upload(client, u, m);
    const names = (r: Received) => r.maps.map((m: Received) => m.name);
    const lib = (p: Player, body: object) => rpc(client, p, "map.library", body);

    const cn = await lib(u, { scope: "mine", search: "冰封", sort: "name" });
    assert.deepEqual(names(cn), ["Sand Castle 冰封", "冰封王座 决战"]);
    assert.equal(cn.total, 2);
    assert.deepEqual(names(await lib(u, { scope: "mine", search: "FROZEN" })), ["Frozen Throne"]);
    assert.deepEqual(names(await lib(u, { scope: "mine", mode: "standard" })), ["Frozen Throne"]);
    assert.deepEqual(names(await lib(u, { scope: "mine", sort: "players" }))[0], "冰封王座 决战");
    const page = await lib(u, { scope: "mine", sort: "name", offset: 1, limit: 1 });
    assert.deepEqual([names(page), page.total], [["Sand Castle 冰封"], 3]);
    const own = (await lib(u, { scope: "mine", search: "frozen" })).maps[0];
    assert.deepEqual([own.mine, own.uploader, own.uploader_id, own.plays, own.last_played_at], [true, u.name, u.id, 0, ""]);
    assert.ok(!Number.isNaN(Date.parse(own.created_at)));
    // Search also finds maps by their uploader.
    assert.equal((await lib(u, { search: u.name.toUpperCase() })).total, 3);

    // Another player sees none of them until an operator publishes one.
    assert.equal((await lib(v, { search: "冰封" })).total, 0);
    await operatorRpc(service.nodes[0], "admin.map.publish", { sha256: sha256(mine[0]), state: "public" });
    assert.deepEqual(names(await rpc(client, v, "map.list", { search: "冰封" })), ["冰封王座 决战"]);
    assert.deepEqual(names(await lib(v, { scope: "player", search: "冰封", mode: "teamgame" })), ["冰封王座 决战"]);
    assert.equal((await lib(v, { scope: "official", search: "冰封" })).total, 0);
  });

  // Last: after every upload, refusal and race above.
  it("keeps no upload part that no open upload names, no unfinished write, and no bytes in storage rows", READS_SQLITE, () => {
    const { keys, orphans, unfinished, rows } = storedBlobs(service);
    assert.ok(keys.some((k) => k.startsWith("maps/")), "the maps above are files");
    assert.deepEqual([orphans, unfinished, rows], [[], [], []]);
  });
});

describe("map bytes kept elsewhere (Node host)", READS_SQLITE, () => {
  const bytes = bigMap(2.5 * MiB, "Old Times");
  const sha = sha256(bytes);
  const [w, h] = [3, 2];
  const rgb = [200, 10, 10, 10, 200, 10, 10, 10, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9];
  let dir: string;
  before(() => (dir = mkdtempSync(join(tmpdir(), "kest-blobs-"))));
  after(() => rmSync(dir, { recursive: true, force: true }));

  // What earlier versions kept in SQLite: the "blob:" table, or storage objects (a head naming
  // its base64url parts, 768 KiB each).
  const oldForms: { form: string; keep: (db: ReturnType<typeof openDatabase>, key: string, data: Buffer) => void }[] = [
    { form: "the blob table", keep: (db, key, data) => db.prepare("INSERT INTO blobs (key, data, update_time) VALUES (?, ?, 1)").run(key, data) },
    {
      form: "storage objects in parts",
      keep: (db, key, data) => {
        const put = db.prepare("INSERT INTO storage VALUES (?, ?, ?, ?, 'v1', 0, 0, 1, 1)");
        const parts: { k: string; n: number }[] = [];
        for (let at = 0; at < data.length; at += 786432) {
          const piece = data.subarray(at, at + 786432);
          const k = `${key.replace(/\W/g, "")}-${at}`;
          put.run("blob_parts", k, SYSTEM_USER, JSON.stringify({ d: piece.toString("base64url") }));
          parts.push({ k, n: piece.length });
        }
        put.run("blobs", key, SYSTEM_USER, JSON.stringify({ size: data.length, parts }));
      },
    },
  ];
  for (const { form, keep } of oldForms) {
    it(`moves the bytes an earlier version kept in ${form} into files, every byte still served`, async () => {
      const file = join(dir, `old-${form.replace(/\W/g, "")}.sqlite`);
      const db = openDatabase(file);
      const record = { sha256: sha, name: "Old Times", byte_length: bytes.length, players: 2, official: true, status: "ready", has_thumb: true };
      db.prepare("INSERT INTO storage VALUES ('maps', ?, ?, ?, 'v1', 2, 0, 1, 1)").run(sha, SYSTEM_USER, JSON.stringify(record));
      keep(db, `maps/${sha}.map`, bytes);
      keep(db, `thumbs/${sha}.rgb`, Buffer.from([0, w, 0, h, ...rgb]));
      db.close();

      const service = await startTestService({ db: file });
      try {
        const { client, players: [p] } = await signedIn(service, 1);
        await assertDownloads(service.nodes[0].url, client, p, bytes);
        const png = PNG.sync.read(Buffer.from(await (await fetch(`${service.nodes[0].url}/kest/maps/thumb?sha256=${sha}`)).arrayBuffer()));
        assert.deepEqual([png.width, png.height, [...png.data.subarray(12, 15)]], [w, h, rgb.slice(9, 12)]);
        assert.deepEqual(service.groups[0].store.db.prepare("SELECT key FROM blobs").all(), []);
        const { keys, rows } = storedBlobs(service);
        assert.deepEqual([keys, rows], [[`maps/${sha}.map`, `thumbs/${sha}.png`, `thumbs/${sha}.rgb`], []]);
      } finally {
        await service.close();
      }
    });
  }

  it("checks an upload's digest over its stored parts when the host lost the running one (a restart between parts)", async () => {
    const file = join(dir, "restart.sqlite");
    const wrong = Buffer.from(bytes);
    wrong[wrong.lastIndexOf("x")] = "y".charCodeAt(0);
    const part = (from: Buffer, at: number) => ({ state: "private", sha256: sha, byte_length: bytes.length, offset: at, data: from.subarray(at, at + MiB).toString("base64url") });
    let service = await startTestService({ db: file });
    try {
      for (const [last, want] of [[wrong, "map_digest"], [bytes, "ready"]] as const) {
        for (const at of [0, MiB]) assert.equal((await operatorRpc(service.nodes[0], "admin.map.import", part(bytes, at))).status, "uploading");
        await service.close();
        service = await startTestService({ db: file });
        const answer = operatorRpc(service.nodes[0], "admin.map.import", part(last, 2 * MiB));
        const got = want === "ready" ? (await answer).status : await answer.then(() => "accepted", (e: OperatorRefusal) => errorKey(e.body));
        assert.equal(got, want);
      }
      const { client, players: [p] } = await signedIn(service, 1);
      await assertDownloads(service.nodes[0].url, client, p, bytes);
    } finally {
      await service.close();
    }
  });

  it("keeps a map's bytes as files beside the database: served byte-exact by ticket after a restart", async () => {
    const file = join(dir, "files.sqlite");
    let service = await startTestService({ db: file });
    try {
      const { client, players: [p] } = await signedIn(service, 1);
      assert.equal((await upload(client, p, bytes)).status, "ready");
      await service.close();
      service = await startTestService({ db: file });
      assert.deepEqual(readdirSync(join(dir, "files-blobs")).map((n) => Buffer.from(n, "base64url").toString()), [`maps/${sha}.map`]);
      const { client: again, players: [q] } = await signedIn(service, 1);
      await assertDownloads(service.nodes[0].url, again, q, bytes);
      assert.deepEqual(storedBlobs(service).rows, []);
    } finally {
      await service.close();
    }
  });

  it("follows no link planted in a blob file's place", async () => {
    const file = join(dir, "planted.sqlite");
    const service = await startTestService({ db: file });
    try {
      const { client, players: [p] } = await signedIn(service, 1);
      assert.equal((await upload(client, p, bytes)).status, "ready");
      const secret = join(dir, "secret.txt");
      writeFileSync(secret, "not a map");
      const path = service.groups[0].blobs.path(`maps/${sha}.map`);
      rmSync(path);
      symlinkSync(secret, path);
      const ticket = await rpc(client, p, "map.ticket", { sha256: sha });
      const res = await fetch(service.nodes[0].url + ticket.url);
      assert.equal(res.status, 404);
      assert.ok(!(await res.text()).includes("not a map"));
      assert.equal(await keyOf(client.rpc(p.session, "map.download", { sha256: sha, offset: 0 })), "not_found");
    } finally {
      await service.close();
    }
  });
});
