// A crowd in the lobby: many sockets watch the lobby ("lobby.watch") while a burst of rooms is
// created, joined, renamed and closed, on the Node host and on Nakama (nginx and PostgreSQL in
// front), beside a plain ws server that answers the same requests and sends the lines a room needs
// at the least (made, last state, closed) to every watcher: the floor.
// Each round sends every target the same burst, one target at a time, in a rotating order. The
// goals: every join is answered (none refused as overload) with p99 under a second; each watcher
// ends with the last state of every room; a watcher gets a room's lines at most about once a
// second. Medians of the rounds, spread min-max; ratio = target / floor.
// The watchers of a target read in a worker thread of their own, so that the thread timing the
// requests is never the one busy reading a thousand sockets.
// The Nakama stack comes from bench/suites/35-rooms.sh (BENCH_NAKAMA_URL).
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { guest, pct, sleep, start } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'service/package.json'));
const WebSocket = require('ws');

const env = (name, fallback) => Number(process.env[name] ?? fallback);
const WATCHERS = env('BENCH_CROWD_WATCHERS', 1000);
const ROOMS = env('BENCH_CROWD_ROOMS', 200);
const RENAMES = env('BENCH_CROWD_RENAMES', 5);
const RENAME_MS = env('BENCH_CROWD_RENAME_MS', 100);
const ROUNDS = env('BENCH_CROWD_ROUNDS', 3);
const DRAIN_MS = env('BENCH_CROWD_DRAIN_MS', 30_000); // the longest wait for the lobby to settle
const ANSWER_MS = 30_000; // a request unanswered this long counts as lost
const BUILD = 'bench-build';
const SHA = 'cd'.repeat(32);
// Times shared between threads: milliseconds since the epoch, to a fraction.
const now = () => performance.timeOrigin + performance.now();

async function inParallel(n, width, fn) {
  const out = new Array(n);
  let next = 0;
  const lane = async () => {
    while (next < n) {
      const i = next++;
      out[i] = await fn(i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, n) }, lane));
  return out;
}

// A bare socket: requests by cid (answered, or null after ANSWER_MS), everything else to onOther;
// a watcher's lines go to onLine as raw text, read without parsing.
class Sock {
  constructor(url) {
    this.ws = new WebSocket(url, { skipUTF8Validation: true });
    this.cid = 0;
    this.waiting = new Map();
    this.onOther = () => {};
    this.onLine = null;
    this.dropped = false;
    this.ws.on('message', (data) => {
      const text = data.toString();
      if (this.onLine && text.startsWith('{"stream_data"')) return this.onLine(text);
      const m = JSON.parse(text);
      const w = m.cid && this.waiting.get(m.cid);
      if (w) {
        this.waiting.delete(m.cid);
        clearTimeout(w.timer);
        w.resolve(m);
      } else this.onOther(m);
    });
    this.ws.on('close', () => (this.dropped = !this.closing));
    this.ws.on('error', () => {});
  }
  open() {
    return new Promise((resolve, reject) => {
      this.ws.once('open', () => resolve(this));
      this.ws.once('error', reject);
    });
  }
  request(body) {
    const cid = String(++this.cid);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.waiting.delete(cid);
        resolve(null);
      }, ANSWER_MS);
      this.waiting.set(cid, { resolve, timer });
      this.ws.send(JSON.stringify({ cid, ...body }));
    });
  }
  send(body) {
    this.ws.send(JSON.stringify(body));
  }
  close() {
    this.closing = true;
    this.ws.terminate();
  }
}

// What the watchers of one target record, in memory both threads see. Per room and watcher:
// state lines seen, when the last state and the close arrived, when the previous line did.
function sharedRecord() {
  const cells = ROOMS * WATCHERS;
  return {
    finalAt: new Float64Array(new SharedArrayBuffer(cells * 8)),
    closedAt: new Float64Array(new SharedArrayBuffer(cells * 8)),
    lineAt: new Float64Array(new SharedArrayBuffer(cells * 8)),
    lines: new Uint16Array(new SharedArrayBuffer(cells * 2)),
    // finals, closes, pairs of lines of a room closer than 900 ms, sockets dropped
    counts: new Int32Array(new SharedArrayBuffer(16)),
    // the closest two lines of a room at a watcher (ms)
    gapMin: new Float64Array(new SharedArrayBuffer(8)),
  };
}

// ---- the watchers' thread

if (!isMainThread) {
  const { urls, watch, rec, run } = workerData;
  // In a line's raw text the label is JSON text inside JSON text: the name ends at a backslash.
  const nameForm = new RegExp(`crowd ${run} (\\d+) (\\d+)(?: r(\\d+))?(?=\\\\)`, 'g');
  const closedId = /\\"id\\":\\"([^\\]+)\\",\\"closed\\":true/g;
  let round = 0;
  let ids = new Map();
  const socks = await inParallel(urls.length, 16, (w) => new Sock(urls[w]).open());
  for (const [w, s] of socks.entries()) {
    // A line carries the changes of many rooms: each room's word counts as that room's line.
    s.onLine = (text) => {
      const t = now();
      for (const closed of text.matchAll(closedId)) {
        const r = ids.get(closed[1]);
        const k = r * WATCHERS + w;
        if (r === undefined || rec.closedAt[k]) continue;
        rec.closedAt[k] = t;
        Atomics.add(rec.counts, 1, 1);
      }
      for (const found of text.matchAll(nameForm)) {
        if (Number(found[1]) !== round) continue;
        const k = Number(found[2]) * WATCHERS + w;
        if (rec.lines[k]++ > 0) {
          const gap = t - rec.lineAt[k];
          if (gap < 900) Atomics.add(rec.counts, 2, 1);
          if (!(gap >= rec.gapMin[0])) rec.gapMin[0] = gap;
        }
        rec.lineAt[k] = t;
        if (Number(found[3] ?? 0) === RENAMES && !rec.finalAt[k]) {
          rec.finalAt[k] = t;
          Atomics.add(rec.counts, 0, 1);
        }
      }
    };
    s.ws.on('close', () => s.dropped && Atomics.add(rec.counts, 3, 1));
  }
  if (watch) {
    await inParallel(socks.length, 16, async (w) => {
      const answer = await socks[w].request({ rpc: { id: 'lobby.watch', payload: JSON.stringify({ watch: true }) } });
      if (!answer?.rpc) throw new Error(`lobby.watch: ${JSON.stringify(answer)}`);
    });
  }
  parentPort.on('message', (m) => {
    if (m.round) {
      round = m.round;
      ids = new Map();
      parentPort.postMessage({ started: round });
    }
    if (m.id) ids.set(m.id, m.room);
    if (m.close) for (const s of socks) s.close();
  });
  parentPort.postMessage({ ready: true });
}

// ---- the main thread: the burst, its timing, the figures

const run = randomBytes(4).toString('hex');
let devices = 0;
let rounds = 0;
const roomName = (round, r, k) => `crowd ${run} ${round} ${r}${k ? ` r${k}` : ''}`;

// The watchers of one target, in their own thread.
async function crowd(urls, watch) {
  const rec = sharedRecord();
  const worker = new Worker(fileURLToPath(import.meta.url), { workerData: { urls, watch, rec, run } });
  const messages = [];
  let wake = () => {};
  worker.on('message', (m) => {
    messages.push(m);
    wake();
  });
  let failed = null;
  worker.on('error', (e) => {
    failed = e;
    wake();
  });
  const next = async (key) => {
    for (;;) {
      if (failed) throw failed;
      const i = messages.findIndex((m) => key in m);
      if (i >= 0) return messages.splice(i, 1)[0];
      await new Promise((r) => (wake = r));
    }
  };
  await next('ready');
  return {
    rec,
    async begin(round) {
      for (const a of [rec.finalAt, rec.closedAt, rec.lineAt, rec.lines, rec.counts]) a.fill(0);
      rec.gapMin[0] = NaN;
      worker.postMessage({ round });
      await next('started');
    },
    room: (id, room) => worker.postMessage({ id, room }),
    close: async () => {
      worker.postMessage({ close: true });
      await sleep(100);
      await worker.terminate();
    },
  };
}

// What one round of one target records on the main thread.
class Round {
  constructor(rec) {
    this.rec = rec;
    this.creates = [];
    this.joins = [];
    this.refused = 0;
    this.unanswered = 0;
    this.errors = [];
    this.lastSent = new Float64Array(ROOMS);
    this.closeSent = new Float64Array(ROOMS);
  }
  answered(answer, kind) {
    if (answer === null) {
      this.unanswered++;
      return false;
    }
    if (answer.error) {
      if (answer.error.message === 'service_unavailable') this.refused++;
      else this.errors.push(`${kind}: ${answer.error.message}`);
      return false;
    }
    return true;
  }
  // Waits until every watcher has what `count` counts, or the drain time is up.
  async settle(count) {
    const end = performance.now() + DRAIN_MS;
    while (Atomics.load(this.rec.counts, count) < ROOMS * WATCHERS && performance.now() < end) await sleep(50);
  }
  figures(dropped) {
    const { finalAt, closedAt, lines, counts, gapMin } = this.rec;
    const finals = [];
    const closes = [];
    const perRoom = [];
    for (let r = 0; r < ROOMS; r++) {
      for (let w = 0; w < WATCHERS; w++) {
        const k = r * WATCHERS + w;
        if (finalAt[k] && this.lastSent[r]) finals.push(finalAt[k] - this.lastSent[r]);
        if (closedAt[k] && this.closeSent[r]) closes.push(closedAt[k] - this.closeSent[r]);
        if (lines[k]) perRoom.push(lines[k]);
      }
    }
    return {
      createP50: pct(this.creates, 50),
      createP99: pct(this.creates, 99),
      joinP50: pct(this.joins, 50),
      joinP99: pct(this.joins, 99),
      joinMax: most(this.joins),
      joined: this.joins.length,
      refused: this.refused,
      unanswered: this.unanswered,
      finalP50: pct(finals, 50),
      finalP99: pct(finals, 99),
      closeP50: pct(closes, 50),
      closeP99: pct(closes, 99),
      linesPer: pct(perRoom, 50),
      linesMax: most(perRoom),
      gapMin: gapMin[0],
      under900: counts[2],
      missed: 2 * ROOMS * WATCHERS - counts[0] - counts[1],
      dropped: dropped + counts[3],
      errors: this.errors,
    };
  }
}

// The largest of many (too many to spread into Math.max); NaN when none.
const most = (xs) => (xs.length ? xs.reduce((a, b) => (b > a ? b : a), -Infinity) : NaN);

// A host of the module, through the protocol only.
function serviceTarget(name, url) {
  const wsUrl = (token) => `${url.replace('http', 'ws')}/ws?lang=en&status=false&token=${encodeURIComponent(token)}`;
  const signIn = async () => (await guest(url, `bench-crowd-${run}-${++devices}`)).token;
  let watchers;
  let hosts = [];
  let guests = [];
  const createPayload = (name) =>
    JSON.stringify({ name, mode: 'normal', game_mode: 1, password: '', map_sha256: SHA, capacity: 8, build: BUILD });
  const join = (s, id) => s.request({ match_join: { match_id: id, metadata: { build: BUILD, password: '' } } });
  const op = (s, id, code, body) =>
    s.send({ match_data_send: { match_id: id, op_code: String(code), data: Buffer.from(JSON.stringify(body)).toString('base64') } });

  async function setup() {
    const tokens = await inParallel(WATCHERS, 8, signIn);
    watchers = await crowd(tokens.map(wsUrl), true);
    hosts = await inParallel(ROOMS, 8, async () => new Sock(wsUrl(await signIn())).open());
    guests = await inParallel(ROOMS, 8, async () => new Sock(wsUrl(await signIn())).open());
  }

  async function round() {
    const no = ++rounds;
    const p = new Round(watchers.rec);
    await watchers.begin(no);
    // The rooms' own messages: a host renames against the revision of the last state it saw.
    for (const s of [...hosts, ...guests]) {
      s.state = null;
      s.seen = () => {};
      s.onOther = (m) => {
        if (!m.match_data) return;
        const opCode = Number(m.match_data.op_code);
        const body = JSON.parse(Buffer.from(m.match_data.data ?? '', 'base64').toString() || '{}');
        if (opCode === 107) p.errors.push(`op ${body.op}: ${body.code}`);
        if (opCode !== 100) return;
        s.state = body;
        s.seen();
      };
    }
    // The first state the check passes (null after ANSWER_MS).
    const stateOf = (s, check) =>
      new Promise((resolve) => {
        const timer = setTimeout(() => resolve(null), ANSWER_MS);
        s.seen = () => s.state && check(s.state) && (clearTimeout(timer), resolve(s.state));
        s.seen();
      });
    const rooms = await Promise.all(
      hosts.map(async (host, r) => {
        let t0 = performance.now();
        const made = await host.request({ rpc: { id: 'room.create', payload: createPayload(roomName(no, r, 0)) } });
        if (!p.answered(made, 'room.create')) return null;
        p.creates.push(performance.now() - t0);
        const id = JSON.parse(made.rpc.payload).room_id;
        watchers.room(id, r);
        t0 = performance.now();
        const joined = await Promise.all([join(host, id), join(guests[r], id)]);
        const took = performance.now() - t0;
        if (!joined.every((j, k) => p.answered(j, k ? 'join' : 'host join'))) return id;
        p.joins.push(took);
        let state = await stateOf(host, (b) => b.members.length === 2);
        for (let k = 1; k <= RENAMES && state; k++) {
          await sleep(RENAME_MS);
          const renamed = roomName(no, r, k);
          if (k === RENAMES) p.lastSent[r] = now();
          op(host, id, 1, { base_revision: state.revision, name: renamed });
          state = await stateOf(host, (b) => b.name === renamed);
        }
        if (!state) p.unanswered++;
        return id;
      }),
    );
    await p.settle(0);
    for (const [r, id] of rooms.entries()) {
      if (!id) continue;
      p.closeSent[r] = now();
      op(hosts[r], id, 12, {});
    }
    await p.settle(1);
    return p.figures([...hosts, ...guests].filter((s) => s.dropped).length);
  }

  return { name, setup, round, close: async () => (await watchers?.close(), [...hosts, ...guests].forEach((s) => s.close())) };
}

// The floor: answers each request, and sends the words a watcher needs at the least (made, the
// last state, closed) to every watcher, from one plain ws server; the words of one turn of its
// event loop leave together in one line, as the module's lobby feed sends them.
const ECHO = `
const WebSocket = require(${JSON.stringify(require.resolve('ws'))});
const http = require('node:http');
const server = http.createServer();
const wss = new WebSocket.Server({ server });
const watchers = new Set();
let lines = [];
const flush = () => {
  const text = Buffer.from(JSON.stringify({ stream_data: { data: JSON.stringify({ rooms: lines }) } }));
  for (const o of watchers) o.send(text, { binary: false });
  lines = [];
};
wss.on('connection', (ws, req) => {
  if (req.url.includes('watch')) watchers.add(ws);
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.cid) ws.send(JSON.stringify({ cid: m.cid, ok: {} }));
    if (!m.line) return;
    if (lines.length === 0) setImmediate(flush);
    lines.push(m.line);
  });
  ws.on('close', () => watchers.delete(ws));
});
server.listen(0, '127.0.0.1', () => console.log('listening on http://127.0.0.1:' + server.address().port));
`;

function floorTarget(url) {
  let watchers;
  let hosts = [];
  let guests = [];
  const ws = url.replace('http', 'ws');
  const label = (name) => JSON.stringify({ v: 1, name, players: 2, max: 8, phase: 'open', mode: 'normal', build: BUILD, map: SHA });

  async function setup() {
    watchers = await crowd(Array.from({ length: WATCHERS }, () => `${ws}/?watch`), false);
    hosts = await inParallel(ROOMS, 8, () => new Sock(`${ws}/?play`).open());
    guests = await inParallel(ROOMS, 8, () => new Sock(`${ws}/?play`).open());
  }

  async function round() {
    const no = ++rounds;
    const p = new Round(watchers.rec);
    await watchers.begin(no);
    for (let r = 0; r < ROOMS; r++) watchers.room(`${no}.${r}`, r);
    await Promise.all(
      hosts.map(async (host, r) => {
        let t0 = performance.now();
        await host.request({ line: { id: `${no}.${r}`, label: label(roomName(no, r, 0)) } });
        p.creates.push(performance.now() - t0);
        t0 = performance.now();
        await Promise.all([host.request({}), guests[r].request({})]);
        p.joins.push(performance.now() - t0);
        for (let k = 1; k <= RENAMES; k++) {
          await sleep(RENAME_MS);
          if (k === RENAMES) p.lastSent[r] = now();
          await host.request(k === RENAMES ? { line: { id: `${no}.${r}`, label: label(roomName(no, r, k)) } } : {});
        }
      }),
    );
    await p.settle(0);
    for (const [r, host] of hosts.entries()) {
      p.closeSent[r] = now();
      host.send({ line: { id: `${no}.${r}`, closed: true } });
    }
    await p.settle(1);
    return p.figures([...hosts, ...guests].filter((s) => s.dropped).length);
  }

  return { name: 'floor', setup, round, close: async () => (await watchers?.close(), [...hosts, ...guests].forEach((s) => s.close())) };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fig = (x) => (x < 10 ? x.toFixed(1) : `${Math.round(x)}`);
const num = (x) => `${Math.round(x)}`;

if (isMainThread) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-crowd-'));
  const settings = path.join(dir, 'settings.json');
  writeFileSync(settings, JSON.stringify({ password_cost: 10, limits: { authPerAddress: 1_000_000 } }));
  const nakamaUrl = process.env.BENCH_NAKAMA_URL;
  const started = [];
  const targets = [];
  let failed = false;
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      for (const s of started) process.kill(s.pid, 'SIGTERM');
      rmSync(dir, { recursive: true, force: true });
      process.exit(130);
    });
  }
  try {
    const echo = await start(process.execPath, ['-e', ECHO]);
    started.push(echo);
    const service = await start(path.join(root, 'service/bin/kestrel-service'), ['--memory', '--config', settings, '--node', 'bench=0']);
    started.push(service);
    targets.push(floorTarget(echo.url), serviceTarget('node host', service.url));
    if (nakamaUrl) targets.push(serviceTarget('nakama', nakamaUrl));
    console.log(
      `a crowd in the lobby (loopback; ${WATCHERS} watchers; a burst of ${ROOMS} rooms, each created, joined by its host and ` +
        `a guest, renamed ${RENAMES} times ${RENAME_MS} ms apart, then closed)`,
    );
    for (const t of targets) {
      const t0 = performance.now();
      await t.setup();
      console.log(`  set up ${t.name} in ${((performance.now() - t0) / 1000).toFixed(1)} s`);
    }
    const results = new Map(targets.map((t) => [t.name, []]));
    for (let r = 0; r < ROUNDS; r++) {
      for (let i = 0; i < targets.length; i++) {
        const t = targets[(i + r) % targets.length];
        results.get(t.name).push(await t.round());
      }
    }
    console.log(`${ROUNDS} interleaved rounds per target; medians, spread min-max; ratio = target / floor`);
    const names = targets.map((t) => t.name);
    const col = 26;
    console.log('  ' + 'figure'.padEnd(44) + names.map((n) => n.padEnd(col)).join(''));
    const row = (label, key, show, withRatio) => {
      const cells = names.map((n) => {
        const xs = results.get(n).map((f) => f[key]).filter((x) => typeof x === 'number' && !Number.isNaN(x));
        if (!xs.length) return '-'.padEnd(col);
        const m = median(xs);
        const floor = median(results.get('floor').map((f) => f[key]));
        const ratio = withRatio && n !== 'floor' && floor > 0 ? ` x${(m / floor).toFixed(1)}` : '';
        return `${show(m)}${ratio} (${show(Math.min(...xs))}-${show(Math.max(...xs))})`.padEnd(col);
      });
      console.log('  ' + label.padEnd(44) + cells.join(''));
    };
    row('room.create answer p50 (ms)', 'createP50', fig, true);
    row('room.create answer p99 (ms)', 'createP99', fig, true);
    row('join answer p50 (ms; host and guest)', 'joinP50', fig, true);
    row('join answer p99 (ms)', 'joinP99', fig, true);
    row('join answer, slowest (ms)', 'joinMax', fig, true);
    row('rooms joined', 'joined', num, false);
    row('requests refused as overload', 'refused', num, false);
    row('requests never answered', 'unanswered', num, false);
    row('last state at a watcher p50 (ms)', 'finalP50', fig, true);
    row('last state at a watcher p99 (ms)', 'finalP99', fig, true);
    row('close at a watcher p99 (ms)', 'closeP99', fig, true);
    row('state lines per room per watcher, median', 'linesPer', num, false);
    row('  most of one room at one watcher', 'linesMax', num, false);
    row('  closest two of a room at a watcher (ms)', 'gapMin', num, false);
    row('  pairs closer than 900 ms, as they arrive', 'under900', num, false);
    row('last states or closes never seen', 'missed', num, false);
    row('sockets dropped', 'dropped', num, false);
    console.log('  (the floor sends each room\'s made, last-state and closed words, one line a turn of its loop; the module\'s lobby feed one line a second)');
    for (const n of names) {
      if (n === 'floor') continue;
      const all = results.get(n);
      const errors = all.flatMap((f) => f.errors);
      const bad = all.reduce((s, f) => s + f.refused + f.unanswered + f.missed + f.dropped, 0);
      const p99 = median(all.map((f) => f.joinP99));
      console.log(
        `  ${n}: every join answered: ${all.every((f) => f.refused + f.unanswered === 0) ? 'yes' : 'NO'}; ` +
          `join p99 under a second: ${p99 < 1000 ? 'yes' : 'NO'} (${fig(p99)} ms)`,
      );
      if (errors.length) console.log(`  ${n}: ${errors.length} errors, first: ${errors.slice(0, 3).join('; ')}`);
      if (errors.length || bad) failed = true;
    }
  } catch (e) {
    failed = true;
    console.error(`crowd bench failed: ${e.stack ?? e}`);
  } finally {
    for (const t of targets) await t.close();
    for (const s of started) await s.stop();
    rmSync(dir, { recursive: true, force: true });
  }
  process.exitCode = failed ? 1 : 0;
}
