// The service's content paths on loopback: an 8 MiB map uploaded in 1 MiB chunks and downloaded
// by ticket and by ranges, beside the same bytes posted to and fetched from a plain HTTP server
// in the same run, in interleaved rounds (medians with their spread; the ratios to the plain
// server have budgets, and a figure over its budget fails the suite); a map with the largest preview the service takes: how long its upload and its
// first thumbnail request keep others' small requests waiting, beside the same requests to the
// idle service, interleaved; the thumbnail decode of the largest shared fixture map; and
// "leaderboard.list" p50/p99 with 100 000 rated players in the database.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { SERVER_KEY, ms, pct, sleep, start } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { openDatabase } = await import(path.join(root, 'service/dist/src/host/db.js'));

const MiB = 1048576;
const RATED = Number(process.env.BENCH_BOARD_PLAYERS ?? 100_000);
const PREVIEW_ROUNDS = Number(process.env.BENCH_PREVIEW_ROUNDS ?? 3);
const PREVIEW_SIDE = Number(process.env.BENCH_PREVIEW_SIDE ?? 1024);
const CALLS = Number(process.env.BENCH_BOARD_CALLS ?? 20);
const MAP_ROUNDS = Number(process.env.BENCH_MAP_ROUNDS ?? 5);
// Service time over the plain server's, medians of the rounds.
const BUDGET = { up: 3, down: 2 };
// The module scales a preview past this side down for its thumbnail (src/module/maps.ts).
const THUMB_MAX_SIDE = 256;
const rate = (bytes, t) => `${(bytes / MiB / (t / 1000)).toFixed(1)} MiB/s`;

// A map of the engine that fills 8 MiB with comment lines; each round's name makes its bytes its own.
function bigMap(round) {
  const head = `[Basic]\r\nName=Bench ${round}\r\n[Map]\r\nSize=0,0,100,100\r\nTheater=SNOW\r\n[Waypoints]\r\n0=1010\r\n1=2020\r\n`;
  const line = '; ' + 'x'.repeat(97) + '\r\n';
  const body = Buffer.alloc(8 * MiB - Buffer.byteLength(head), line);
  return Buffer.concat([Buffer.from(head), body]);
}

// The leaderboard records of 100 000 players, as the module writes them.
function seedBoard(file) {
  const db = openDatabase(file);
  const insert = db.prepare(
    'INSERT INTO leaderboard_records (leaderboard_id, owner_id, username, score, subscore, metadata, create_time, update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
  );
  const now = Date.now();
  db.transaction(() => {
    for (let i = 0; i < RATED; i++) {
      const games = 5 + (i % 40);
      const wins = Math.floor(games / 2);
      insert.run('board.1v1.1', randomUUID(), `p${i}`, 1000 + ((i * 7919) % 1000), games, JSON.stringify({ wins, losses: games - wins, draws: 0 }), now, now);
    }
  })();
  db.close();
}

// A map whose preview is side by side pixels of noise (no encoder packs it), in LZO blocks of
// literals as the engine's packer may write them; `round` makes each one's bytes its own.
function previewMap(side, round) {
  const rgb = Buffer.alloc(side * side * 3);
  for (let i = 0; i < rgb.length; i++) rgb[i] = (i * 7919 + round * 31) & 255;
  const blocks = [];
  for (let at = 0; at < rgb.length; at += 238) {
    const lit = rgb.subarray(at, at + 238);
    const block = Buffer.concat([Buffer.from([17 + lit.length]), lit, Buffer.from([0x11, 0, 0])]);
    blocks.push(Buffer.from([block.length & 255, block.length >> 8, lit.length & 255, lit.length >> 8]), block);
  }
  const pack = Buffer.concat(blocks).toString('base64');
  const lines = ['[Basic]', `Name=Preview ${round}`, '[Map]', 'Size=0,0,100,100', 'Theater=SNOW', '[Waypoints]', '0=1010', '1=2020'];
  lines.push('[Preview]', `Size=0,0,${side},${side}`, '[PreviewPack]');
  for (let i = 0; i * 70 < pack.length; i++) lines.push(`${i + 1}=${pack.slice(i * 70, i * 70 + 70)}`);
  return Buffer.from(lines.join('\r\n') + '\r\n');
}

// Small requests every 10 ms while `work` runs: how long each waited for its answer.
async function pingsDuring(url, work) {
  let on = true;
  const waits = [];
  const pinger = (async () => {
    while (on) {
      const t = performance.now();
      await (await fetch(url + '/healthcheck')).text();
      waits.push(performance.now() - t);
      await sleep(10);
    }
  })();
  const t = performance.now();
  await work();
  const took = performance.now() - t;
  on = false;
  await pinger;
  return { waits, took };
}

async function upload(url, token, bytes, name) {
  const sha = createHash('sha256').update(bytes).digest('hex');
  let last = await rpc(url, token, 'map.begin', { sha256: sha, byte_length: bytes.length, name });
  for (let at = 0; at < bytes.length; at += MiB) {
    last = await rpc(url, token, 'map.chunk', { sha256: sha, offset: at, data: bytes.subarray(at, at + MiB).toString('base64url') });
  }
  if (last.status !== 'ready') throw new Error(`upload ended ${JSON.stringify(last)}`);
  return sha;
}

// Rounds of: the idle service (the floor), the upload of a large-preview map, its first thumbnail
// request; in a rotating order.
async function previewRounds(url, token) {
  const phases = { idle: [], upload: [], thumb: [] };
  let made = 0;
  let pending = null; // a map uploaded, its thumbnail not yet asked for
  for (let r = 0; r < PREVIEW_ROUNDS; r++) {
    const order = ['idle', 'upload', 'thumb'];
    for (let i = 0; i < r % 3; i++) order.push(order.shift());
    for (const phase of order) {
      let out;
      if (phase === 'idle') out = await pingsDuring(url, () => sleep(1500));
      if (phase === 'upload') {
        const bytes = previewMap(PREVIEW_SIDE, made++);
        out = await pingsDuring(url, async () => (pending = await upload(url, token, bytes, 'preview.map')));
        out.bytes = bytes.length;
      }
      if (phase === 'thumb') {
        if (!pending) {
          // Asked before this round's upload: one uploaded beforehand, outside the figures.
          pending = await upload(url, token, previewMap(PREVIEW_SIDE, made++), 'preview.map');
        }
        const sha = pending;
        pending = null;
        out = await pingsDuring(url, async () => {
          const res = await fetch(`${url}/kest/maps/thumb?sha256=${sha}`);
          const png = Buffer.from(await res.arrayBuffer());
          const side = Math.min(PREVIEW_SIDE, THUMB_MAX_SIDE);
          if (res.status !== 200 || png.readUInt32BE(16) !== side) throw new Error(`thumbnail: ${res.status}, ${png.readUInt32BE(16)} wide`);
        });
      }
      phases[phase].push({ slowest: Math.max(...out.waits), p99: pct(out.waits, 99), took: out.took, bytes: out.bytes });
    }
  }
  return phases;
}

async function signIn(url) {
  const res = await fetch(`${url}/v2/account/authenticate/device?create=true&`, {
    method: 'POST',
    headers: { Authorization: 'Basic ' + Buffer.from(SERVER_KEY + ':').toString('base64'), 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: `bench-content-${randomBytes(6).toString('hex')}` }),
  });
  if (!res.ok) throw new Error(`sign-in: ${res.status}`);
  return (await res.json()).token;
}

async function rpc(url, token, id, body) {
  const res = await fetch(`${url}/v2/rpc/${id}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(JSON.stringify(body)),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${id}: ${res.status} ${text}`);
  return JSON.parse(JSON.parse(text).payload);
}

// The floor: the same bytes posted to and fetched from a bare node:http server.
async function plainServer() {
  let kept = Buffer.alloc(0);
  const server = createServer((req, res) => {
    if (req.method === 'POST') {
      const parts = [];
      req.on('data', (c) => parts.push(c));
      req.on('end', () => {
        kept = req.url === '/first' ? Buffer.concat(parts) : Buffer.concat([kept, ...parts]);
        res.end('{}');
      });
    } else {
      res.writeHead(200, { 'Content-Length': kept.length });
      res.end(kept);
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    async round(bytes) {
      let t = performance.now();
      for (let at = 0; at < bytes.length; at += MiB) {
        await (await fetch(url + (at ? '/next' : '/first'), { method: 'POST', body: bytes.subarray(at, at + MiB) })).text();
      }
      const up = performance.now() - t;
      t = performance.now();
      const back = Buffer.from(await (await fetch(url)).arrayBuffer());
      const down = performance.now() - t;
      if (!back.equals(bytes)) throw new Error('plain copy differs');
      return { up, down };
    },
    close: () => server.close(),
  };
}

// One round of the service: the upload in chunks while someone else's small requests go on one
// after another (how long they wait is how long the upload holds the event loop), then the
// download by ticket and by ranges.
async function serviceRound(url, token, bytes) {
  const sha = createHash('sha256').update(bytes).digest('hex');
  let uploading = true;
  const pings = [];
  const pinger = (async () => {
    while (uploading) {
      const p0 = performance.now();
      await (await fetch(url + '/healthcheck')).text();
      pings.push(performance.now() - p0);
    }
  })();
  let t = performance.now();
  let last;
  try {
    last = await rpc(url, token, 'map.begin', { sha256: sha, byte_length: bytes.length, name: 'bench.map' });
    for (let at = 0; at < bytes.length; at += MiB) {
      last = await rpc(url, token, 'map.chunk', { sha256: sha, offset: at, data: bytes.subarray(at, at + MiB).toString('base64url') });
    }
  } finally {
    uploading = false;
    await pinger;
  }
  const up = performance.now() - t;
  if (last.status !== 'ready') throw new Error(`upload ended ${JSON.stringify(last)}`);

  t = performance.now();
  const ticket = await rpc(url, token, 'map.ticket', { sha256: sha });
  const byTicket = Buffer.from(await (await fetch(url + ticket.url)).arrayBuffer());
  const down = performance.now() - t;

  t = performance.now();
  const parts = [];
  for (let offset = 0; ; ) {
    const r = await rpc(url, token, 'map.download', { sha256: sha, offset, length: MiB });
    const d = Buffer.from(r.data, 'base64url');
    parts.push(d);
    offset += d.length;
    if (r.complete) break;
  }
  const ranges = performance.now() - t;
  if (!byTicket.equals(bytes) || !Buffer.concat(parts).equals(bytes)) throw new Error('downloads differ');
  return { up, down, ranges, pingP99: pct(pings, 99), pingSlowest: Math.max(...pings), pings: pings.length };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${ms(Math.min(...xs))}-${ms(Math.max(...xs))}`;

function thumbnail() {
  const dir = path.join(root, '..', 'shared', 'fixtures', 'maps');
  if (!existsSync(dir)) return null;
  const files = readdirSync(dir).filter((f) => f.endsWith('.map'));
  if (!files.length) return null;
  const largest = files.map((f) => path.join(dir, f)).sort((a, b) => statSync(b).size - statSync(a).size)[0];
  const sandbox = vm.createContext({});
  new vm.Script(readFileSync(path.join(root, 'service/dist/module/kestrel.js'), 'utf8')).runInContext(sandbox);
  const bytes = [...readFileSync(largest)];
  const times = [];
  let size = '';
  for (let i = 0; i < 7; i++) {
    const t = performance.now();
    const header = sandbox.readMapHeader(bytes, '', '');
    const rgb = sandbox.decodePreview(header.preview);
    const w = header.preview.width;
    const h = header.preview.height;
    const png = sandbox.pngEncode(w, h, rgb, 0);
    times.push(performance.now() - t);
    size = `${w}×${h}, ${png.length} bytes of PNG`;
  }
  return { file: path.basename(largest), kb: Math.round(bytes.length / 1024), size, p50: pct(times, 50) };
}

const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-content-'));
const db = path.join(dir, 'bench.sqlite');
const settings = path.join(dir, 'settings.json');
writeFileSync(settings, JSON.stringify({ password_cost: 10, limits: { authPerAddress: 1_000_000, rpcPerMinute: 1_000_000, rpcBurst: 100_000 } }));
let t = performance.now();
seedBoard(db);
const seeded = performance.now() - t;
// BENCH_SERVICE: another build of the service to measure (an earlier one, say).
const service = await start(process.env.BENCH_SERVICE ?? path.join(root, 'service/bin/kestrel-service'), ['--db', db, '--config', settings, '--node', 'bench=0']);
try {
  const url = service.url;
  const token = await signIn(url);
  // Rounds of the plain server and the service, the order turning each round.
  const plain = await plainServer();
  const runs = { plain: [], service: [] };
  try {
    for (let r = 0; r < MAP_ROUNDS; r++) {
      const bytes = bigMap(r);
      const order = r % 2 ? ['service', 'plain'] : ['plain', 'service'];
      for (const side of order) runs[side].push(side === 'plain' ? await plain.round(bytes) : await serviceRound(url, token, bytes));
    }
  } finally {
    plain.close();
  }
  const of = (side, key) => runs[side].map((x) => x[key]);
  const size = 8 * MiB;
  console.log(`map transfer (loopback, one 8 MiB map, 1 MiB per call), ${MAP_ROUNDS} interleaved rounds: medians (spread)`);
  for (const [label, key] of [['upload in chunks', 'up'], ['download by ticket', 'down']]) {
    const svc = median(of('service', key));
    const floor = median(of('plain', key));
    const ratio = svc / floor;
    const verdict = ratio <= BUDGET[key] ? `<= ${BUDGET[key]} ok` : `> ${BUDGET[key]} OVER`;
    if (ratio > BUDGET[key]) process.exitCode = 2;
    console.log(
      `  ${label.padEnd(20)} service ${ms(svc)} (${spread(of('service', key))}, ${rate(size, svc)}), plain HTTP ${ms(floor)} (${spread(of('plain', key))}): x${ratio.toFixed(2)} ${verdict}`,
    );
  }
  console.log(`  download by ranges   service ${ms(median(of('service', 'ranges')))} (${spread(of('service', 'ranges'))}); digest, header and joining are in the upload`);
  console.log(
    `  others' requests during the uploads: p99 ${ms(median(of('service', 'pingP99')))} (${spread(of('service', 'pingP99'))}), ` +
      `slowest ${ms(median(of('service', 'pingSlowest')))} (${spread(of('service', 'pingSlowest'))}), ${median(of('service', 'pings'))} answered a round`,
  );

  const rounds = await previewRounds(url, token);
  const med = median;
  const cell = (phase, key) => {
    const xs = rounds[phase].map((f) => f[key]);
    const floor = med(rounds.idle.map((f) => f[key]));
    const ratio = phase === 'idle' ? '' : ` x${(med(xs) / floor).toFixed(1)}`;
    return `${ms(med(xs))}${ratio} (${ms(Math.min(...xs))}-${ms(Math.max(...xs))})`;
  };
  console.log(
    `a map with a ${PREVIEW_SIDE}×${PREVIEW_SIDE} preview (${Math.round(rounds.upload[0].bytes / 1024)} KB), ${PREVIEW_ROUNDS} interleaved rounds; ` +
      'others\' small requests every 10 ms: medians (spread), ratio = phase / idle',
  );
  for (const [phase, label] of [['idle', 'idle service (floor)'], ['upload', 'during the upload'], ['thumb', 'during the first thumbnail']]) {
    console.log(`  ${label.padEnd(28)} slowest ${cell(phase, 'slowest')}, p99 ${cell(phase, 'p99')}`);
  }
  const took = (phase) => rounds[phase].map((f) => f.took);
  console.log(`  upload took ${ms(med(took('upload')))} (${ms(Math.min(...took('upload')))}-${ms(Math.max(...took('upload')))}), ` +
    `the first thumbnail request ${ms(med(took('thumb')))} (${ms(Math.min(...took('thumb')))}-${ms(Math.max(...took('thumb')))})`);

  const thumb = thumbnail();
  if (thumb) console.log(`thumbnail of ${thumb.file} (${thumb.kb} KB, ${thumb.size}): header, preview decode and PNG p50 ${ms(thumb.p50)}`);
  else console.log('thumbnail: shared fixture maps absent, skipped');

  const times = [];
  for (let i = 0; i < CALLS; i++) {
    t = performance.now();
    const page = await rpc(url, token, 'leaderboard.list', { queue: '1v1', season: 0, offset: (i * 50) % 1000, limit: 50 });
    times.push(performance.now() - t);
    if (page.records.length !== 50) throw new Error('short leaderboard page');
  }
  console.log(`leaderboard.list with ${RATED} rated players (seeded in ${ms(seeded)}): p50 ${ms(pct(times, 50))}, p99 ${ms(pct(times, 99))} over ${CALLS} calls`);
  if (process.exitCode === 2) console.log('content: a figure is over its budget');
} finally {
  await service.stop();
  rmSync(dir, { recursive: true, force: true });
}
