// Rooms of 8 and lobby watchers on both hosts of the server module — the Node host and Nakama with
// PostgreSQL and nginx in front — beside a plain ws fan-out as the floor, in one run on loopback.
// Each target keeps its clients connected; every round loads the targets one at a time, in a
// rotating order, while the others idle. In a target's phase N players in rooms of 8 change their
// own slot about once a second, while a few churners create rooms, rename them and close them, and
// lobby watchers (sockets that called "lobby.watch") receive the lobby lines that follow. Figures:
// op to state at every member of the room, lobby line to each watcher (by cause), the room.create
// answer, and memory: the Node host's RSS, Nakama's RSS and, apart, PostgreSQL's and nginx's (PSS
// summed over their processes). Medians of the rounds, spread min-max.
// The Nakama stack comes from bench/suites/35-rooms.sh (BENCH_NAKAMA_URL, BENCH_NAKAMA_DATA).
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cpuOf, guest, pct, pssOf, rssOf, sleep, start, treeOf } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'service/package.json'));
const WebSocket = require('ws');

const env = (name, fallback) => Number(process.env[name] ?? fallback);
const PLAYERS = env('BENCH_ROOM_PLAYERS', 400);
const WATCHERS = env('BENCH_LOBBY_WATCHERS', 50);
const CHURNERS = env('BENCH_LOBBY_CHURNERS', 8);
const ROUNDS = env('BENCH_ROOM_ROUNDS', 3);
const PHASE_MS = env('BENCH_ROOM_MS', 10_000);
const OP_MS = env('BENCH_ROOM_OP_MS', 1000);
const STEP_MS = env('BENCH_LOBBY_STEP_MS', 1000);
const WARM_MS = 1500;
const DRAIN_MS = 15_000; // the longest wait for what is still on its way; a busy host is slow, not lossy
const ROOM = 8;
const BUILD = 'bench-build';
const SHA = 'be'.repeat(32);
const run = randomBytes(4).toString('hex');
let devices = 0;
let phases = 0; // room names stay unique across phases
const jitter = (base) => base * (0.5 + Math.random());

/** Runs fn(i) for i < n, `width` at a time. */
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

async function waitFor(check, what, timeoutMs = 30_000) {
  const end = performance.now() + timeoutMs;
  while (!check()) {
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A bare realtime client of either host: requests by cid; room messages decoded to {op, body}.
class Sock {
  constructor(url, who) {
    this.who = who;
    this.ws = new WebSocket(`${url.replace('http', 'ws')}/ws?lang=en&status=false&token=${encodeURIComponent(who.token)}`);
    this.cid = 0;
    this.waiting = new Map();
    this.roomWaiters = new Set();
    this.onRoom = () => {};
    this.onStream = () => {};
    this.onError = () => {};
    this.dropped = false;
    this.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.cid && this.waiting.has(m.cid)) {
        this.waiting.get(m.cid)(m);
        this.waiting.delete(m.cid);
      } else if (m.match_data) {
        const text = m.match_data.data ? Buffer.from(m.match_data.data, 'base64').toString() : '';
        const op = Number(m.match_data.op_code);
        const body = text ? JSON.parse(text) : {};
        if (op === 107) this.onError(body);
        for (const w of this.roomWaiters) w(op, body);
        this.onRoom(op, body);
      } else if (m.stream_data) {
        this.onStream(m.stream_data.data);
      }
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
      this.waiting.set(cid, resolve);
      this.ws.send(JSON.stringify({ cid, ...body }));
    });
  }
  // The first state (op 100) that `check` accepts, from now on.
  nextState(check, timeoutMs = DRAIN_MS) {
    const promise = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.roomWaiters.delete(w);
        reject(new Error('no such room state arrived'));
      }, timeoutMs);
      const w = (op, body) => {
        if (op !== 100 || !check(body)) return;
        clearTimeout(timer);
        this.roomWaiters.delete(w);
        resolve(body);
      };
      this.roomWaiters.add(w);
    });
    promise.catch(() => {}); // a caller that gave up on it meanwhile must not crash the run
    return promise;
  }
  sendOp(matchId, op, body) {
    const data = Buffer.from(JSON.stringify(body)).toString('base64');
    this.ws.send(JSON.stringify({ match_data_send: { match_id: matchId, op_code: String(op), data } }));
  }
  close() {
    this.closing = true;
    this.ws.terminate();
  }
}

// One measured phase: what every target records.
class Phase {
  constructor(watchers) {
    this.watchers = watchers;
    this.issuing = true;
    this.measuring = false;
    this.roomOps = [];
    this.messages = 0;
    this.answers = [];
    this.lobby = { created: [], changed: [], closed: [] };
    this.lines = new Map();
    this.superseded = 0;
    this.errors = [];
    this.refused = 0;
    this.memory = {};
  }
  // A lobby line the watchers should get, expected before its cause is sent (it may beat the answer).
  // `before` names the room's earlier lines: a room's lines are coalesced (the newest state goes,
  // at most one a second), so a later line may stand in for an earlier one, which is then not lost.
  expect(key, kind, before = []) {
    this.lines.set(key, { kind, t0: performance.now(), measured: this.measuring, seen: new Set(), before });
  }
  arrived(key, watcher, superseded = false) {
    const line = this.lines.get(key);
    if (!line || line.seen.has(watcher)) return;
    line.seen.add(watcher);
    if (superseded) this.superseded++;
    else if (line.measured) this.lobby[line.kind].push(performance.now() - line.t0);
    if (line.seen.size === this.watchers) this.lines.delete(key);
    for (const earlier of line.before) this.arrived(earlier, watcher, true);
  }
  lostLines() {
    let lost = 0;
    for (const line of this.lines.values()) if (line.measured) lost += this.watchers - line.seen.size;
    return lost;
  }
  sample(readings) {
    for (const [k, v] of Object.entries(readings)) this.memory[k] = Math.max(this.memory[k] ?? 0, v);
  }
  figures(seconds, stuck, dropped) {
    const all = [...this.lobby.created, ...this.lobby.changed, ...this.lobby.closed];
    return {
      perSecond: this.messages / seconds,
      roomP50: pct(this.roomOps, 50),
      roomP99: pct(this.roomOps, 99),
      lobbyP50: pct(all, 50),
      lobbyP99: pct(all, 99),
      createdP99: pct(this.lobby.created, 99),
      changedP99: pct(this.lobby.changed, 99),
      closedP99: pct(this.lobby.closed, 99),
      answerP50: pct(this.answers, 50),
      answerP99: pct(this.answers, 99),
      ops: this.roomOps.length,
      deliveries: all.length,
      superseded: this.superseded,
      lost: this.lostLines() + stuck,
      dropped,
      refused: this.refused,
      errors: this.errors,
      ...this.memory,
    };
  }
}

// Warm-up, the measured window with memory read every second, then the drain. CPU is the share
// of one core each program (and this client) used in the window.
async function measure(phase, meter, settled) {
  await sleep(WARM_MS);
  phase.measuring = true;
  const t0 = performance.now();
  const cpu0 = meter.cpu();
  const client0 = process.cpuUsage();
  while (performance.now() - t0 < PHASE_MS) {
    await sleep(Math.min(1000, PHASE_MS - (performance.now() - t0)));
    phase.sample(meter.memory());
  }
  phase.measuring = false;
  phase.issuing = false;
  const seconds = (performance.now() - t0) / 1000;
  // Per process, so that one that ended in the window takes nothing away.
  for (const [k, now] of Object.entries(meter.cpu())) {
    let used = 0;
    for (const [pid, t] of now) used += t - (cpu0[k].get(pid) ?? 0);
    phase.memory[k] = (used / seconds) * 100;
  }
  const client = process.cpuUsage(client0);
  phase.memory.clientCpu = ((client.user + client.system) / 1e6 / seconds) * 100;
  const end = performance.now() + DRAIN_MS;
  while (!settled() && performance.now() < end) await sleep(50);
  return seconds;
}

// A host of the module (the Node host or Nakama behind nginx), through the protocol only.
function serviceTarget(name, url, meter) {
  const guestOf = () => guest(url, `bench-room-${run}-${++devices}`);
  let players = [];
  let watchers = [];
  let churners = [];
  const rooms = [];

  async function setup() {
    const socks = await inParallel(PLAYERS + WATCHERS + CHURNERS, 8, async () => new Sock(url, await guestOf()).open());
    players = socks.slice(0, PLAYERS);
    watchers = socks.slice(PLAYERS, PLAYERS + WATCHERS);
    churners = socks.slice(PLAYERS + WATCHERS);
    const groups = [];
    for (let i = 0; i < players.length; i += ROOM) groups.push(players.slice(i, i + ROOM));
    await inParallel(groups.length, 4, async (g) => {
      const members = groups[g];
      const created = await members[0].request({ rpc: { id: 'room.create', payload: createPayload(`bench ${run} ${g}`) } });
      if (!created.rpc) throw new Error(`${name}: room.create: ${JSON.stringify(created)}`);
      const id = JSON.parse(created.rpc.payload).room_id;
      for (const m of members) {
        const joined = await m.request({ match_join: { match_id: id, metadata: { build: BUILD, password: '' } } });
        if (!joined.match) throw new Error(`${name}: join: ${JSON.stringify(joined)}`);
      }
      rooms.push({ id, members });
    });
    // Every member learns its own slot from a state of its own.
    for (const room of rooms) {
      for (const m of room.members) {
        m.slot = -1;
        m.value = -1;
        m.nextState((b) => b.slots.some((s) => s.user_id === m.who.uid)).then((b) => {
          m.slot = b.slots.findIndex((s) => s.user_id === m.who.uid);
        });
        m.sendOp(room.id, 10, {});
      }
    }
    await waitFor(() => players.every((m) => m.slot >= 0), `${name}: every player's slot`);
    for (const w of watchers) {
      const answer = await w.request({ rpc: { id: 'lobby.watch', payload: JSON.stringify({ watch: true }) } });
      if (!answer.rpc) throw new Error(`${name}: lobby.watch: ${JSON.stringify(answer)}`);
    }
  }

  async function phase() {
    const p = new Phase(watchers.length);
    for (const [i, w] of watchers.entries()) {
      w.onStream = (data) => {
        const line = JSON.parse(data);
        if (line.closed) p.arrived(`closed ${line.id}`, i);
        else p.arrived(`name ${JSON.parse(line.label).name}`, i);
      };
    }
    for (const s of [...players, ...churners]) s.onError = (body) => p.errors.push(`op ${body.op}: ${body.code}`);
    // Each player has one change of its own slot in flight until all 8 members have seen it.
    for (const room of rooms) {
      for (const m of room.members) {
        m.pending = null;
        m.onRoom = (op, body) => {
          if (op !== 100) return;
          if (p.measuring) p.messages++;
          const now = performance.now();
          for (const sender of room.members) {
            const o = sender.pending;
            if (!o || o.seen.has(m) || body.slots[o.slot]?.country !== o.value) continue;
            o.seen.add(m);
            if (o.seen.size === room.members.length) {
              if (o.measured) p.roomOps.push(now - o.t0);
              sender.pending = null;
            }
          }
        };
        const tick = () => {
          if (!p.issuing) return;
          if (!m.pending) {
            m.value = m.value >= 9 ? -1 : m.value + 1;
            m.pending = { slot: m.slot, value: m.value, t0: performance.now(), measured: p.measuring, seen: new Set() };
            m.sendOp(room.id, 2, { slot: m.slot, country: m.value });
          }
          setTimeout(tick, jitter(OP_MS));
        };
        setTimeout(tick, Math.random() * OP_MS);
      }
    }
    let churning = churners.length;
    for (const [k, c] of churners.entries()) {
      churn(p, c, k)
        .catch((e) => p.errors.push(`churner: ${e.message}`))
        .finally(() => churning--);
    }
    const seconds = await measure(p, meter, () => churning === 0 && p.lines.size === 0 && players.every((m) => !m.pending));
    const stuck = players.filter((m) => m.pending?.measured).length;
    const dropped = [...players, ...watchers, ...churners].filter((s) => s.dropped).length;
    return p.figures(seconds, stuck, dropped);
  }

  // Creates a room, joins it, renames it and leaves it (which closes it), a step every ~STEP_MS.
  // A request the host refuses as overloaded is counted and the cycle starts over.
  async function churn(p, c, k) {
    let n = 0;
    const phaseNo = ++phases;
    const refused = (answer) => answer.error?.message === 'service_unavailable' && ++p.refused;
    while (p.issuing) {
      const named = `lobby ${run} ${phaseNo}.${k}.${++n}`;
      p.expect(`name ${named}`, 'created');
      const measured = p.measuring;
      const t0 = performance.now();
      const created = await c.request({ rpc: { id: 'room.create', payload: createPayload(named) } });
      if (!created.rpc) {
        p.lines.delete(`name ${named}`);
        if (!refused(created)) throw new Error(`room.create: ${JSON.stringify(created)}`);
        await sleep(jitter(STEP_MS));
        continue;
      }
      if (measured) p.answers.push(performance.now() - t0);
      const id = JSON.parse(created.rpc.payload).room_id;
      const first = c.nextState(() => true);
      const joined = await c.request({ match_join: { match_id: id, metadata: { build: BUILD, password: '' } } });
      if (!joined.match) {
        // The room closes by itself once it has stood empty.
        if (!refused(joined)) throw new Error(`join: ${JSON.stringify(joined)}`);
        await sleep(jitter(STEP_MS));
        continue;
      }
      const state = await first;
      await sleep(jitter(STEP_MS));
      const renamed = `${named} b`;
      p.expect(`name ${renamed}`, 'changed', [`name ${named}`]);
      const shown = c.nextState((b) => b.name === renamed);
      c.sendOp(id, 1, { base_revision: state.revision, name: renamed });
      await shown;
      await sleep(jitter(STEP_MS));
      p.expect(`closed ${id}`, 'closed', [`name ${named}`, `name ${renamed}`]);
      c.sendOp(id, 12, {});
      await sleep(jitter(STEP_MS));
    }
  }

  return {
    name,
    setup,
    phase,
    close: () => [...players, ...watchers, ...churners].forEach((s) => s.close()),
  };
}

const createPayload = (name) =>
  JSON.stringify({ name, mode: 'normal', game_mode: 1, password: '', map_sha256: SHA, capacity: ROOM, build: BUILD });

// The floor: a ws server that sends a room message to its sender's group of 8, and a lobby message
// back to its sender (the answer) and to every watcher.
const ECHO = `
const WebSocket = require(${JSON.stringify(require.resolve('ws'))});
const http = require('node:http');
const server = http.createServer();
const wss = new WebSocket.Server({ server });
const groups = new Map();
const watchers = new Set();
wss.on('connection', (ws, req) => {
  const q = new URL(req.url, 'http://x').searchParams;
  const g = q.get('g');
  if (q.get('lobby') === 'watch') watchers.add(ws);
  if (g !== null) {
    if (!groups.has(g)) groups.set(g, new Set());
    groups.get(g).add(ws);
  }
  ws.on('message', (d) => {
    const t = d.toString();
    if (g !== null) for (const o of groups.get(g)) o.send(t);
    else if (q.get('lobby') === 'churn') { ws.send(t); for (const o of watchers) o.send(t); }
  });
  ws.on('close', () => { watchers.delete(ws); if (g !== null) groups.get(g).delete(ws); });
});
server.listen(0, '127.0.0.1', () => console.log('listening on http://127.0.0.1:' + server.address().port));
`;

function floorTarget(echo) {
  const connect = async (query) => {
    const ws = new WebSocket(`${echo.url.replace('http', 'ws')}/?${query}`);
    await new Promise((r, j) => (ws.once('open', r), ws.once('error', j)));
    return ws;
  };
  let groups = [];
  let watchers = [];
  let churners = [];

  async function setup() {
    const players = await inParallel(PLAYERS, 8, (i) => connect(`g=${Math.floor(i / ROOM)}`));
    for (let i = 0; i < players.length; i += ROOM) groups.push(players.slice(i, i + ROOM));
    watchers = await inParallel(WATCHERS, 8, () => connect('lobby=watch'));
    churners = await inParallel(CHURNERS, 8, () => connect('lobby=churn'));
  }

  async function phase() {
    const p = new Phase(watchers.length);
    for (const [i, w] of watchers.entries()) {
      w.removeAllListeners('message');
      w.on('message', (d) => p.arrived(JSON.parse(d.toString()).key, i));
    }
    for (const group of groups) {
      for (const [k, ws] of group.entries()) {
        ws.pending = null;
        ws.n ??= 0;
        ws.removeAllListeners('message');
        ws.on('message', (d) => {
          if (p.measuring) p.messages++;
          const { from, n } = JSON.parse(d.toString());
          const o = group[from].pending;
          if (!o || o.n !== n) return;
          if (++o.seen === group.length) {
            if (o.measured) p.roomOps.push(performance.now() - o.t0);
            group[from].pending = null;
          }
        });
        const tick = () => {
          if (!p.issuing) return;
          if (!ws.pending) {
            ws.pending = { n: ++ws.n, t0: performance.now(), measured: p.measuring, seen: 0 };
            ws.send(JSON.stringify({ from: k, n: ws.n, slot: k, country: ws.n % 10 }));
          }
          setTimeout(tick, jitter(OP_MS));
        };
        setTimeout(tick, Math.random() * OP_MS);
      }
    }
    let churning = churners.length;
    for (const [k, c] of churners.entries()) {
      (async () => {
        let n = 0;
        // A line about the size of a room's lobby line.
        const pad = 'x'.repeat(280);
        while (p.issuing) {
          for (const kind of ['created', 'changed', 'closed']) {
            const key = `${run} ${k} ${++n}`;
            p.expect(key, kind);
            const measured = p.measuring;
            const t0 = performance.now();
            const answered = new Promise((r) => c.once('message', r));
            c.send(JSON.stringify({ key, pad }));
            await answered;
            if (kind === 'created' && measured) p.answers.push(performance.now() - t0);
            await sleep(jitter(STEP_MS));
          }
        }
      })()
        .catch((e) => p.errors.push(`churner: ${e.message}`))
        .finally(() => churning--);
    }
    const seconds = await measure(p, processMeter(echo.pid), () =>
      churning === 0 && p.lines.size === 0 && groups.every((g) => g.every((ws) => !ws.pending)));
    const stuck = groups.flat().filter((ws) => ws.pending?.measured).length;
    return p.figures(seconds, stuck, 0);
  }

  return { name: 'floor', setup, phase, close: () => [...groups.flat(), ...watchers, ...churners].forEach((ws) => ws.terminate()) };
}

// CPU readings are maps of pid to seconds used.
const processMeter = (pid) => ({ memory: () => ({ rss: rssOf(pid) }), cpu: () => ({ cpu: new Map([[pid, cpuOf(pid)]]) }) });

// The Nakama stack started by the suite: the pids its script recorded in the data folder.
function nakamaMeter(data) {
  const pidIn = (file) => Number(readFileSync(file, 'utf8').split('\n')[0]);
  const nakama = pidIn(path.join(data, 'run/nakama.pid'));
  const nginx = pidIn(path.join(data, 'run/nginx.pid'));
  const pgdata = readFileSync(path.join(data, 'pgdata-location'), 'utf8').trim();
  const postgres = pidIn(path.join(pgdata, 'postmaster.pid'));
  const each = (pid, of) => {
    const out = new Map();
    for (const p of treeOf(pid)) {
      try {
        out.set(p, of(p));
      } catch {
        // ended meanwhile
      }
    }
    return out;
  };
  const sum = (pid, of) => [...each(pid, of).values()].reduce((a, b) => a + b, 0);
  return {
    memory: () => ({ rss: rssOf(nakama), pg: sum(postgres, pssOf), nginx: sum(nginx, pssOf) }),
    cpu: () => ({ cpu: new Map([[nakama, cpuOf(nakama)]]), pgCpu: each(postgres, cpuOf), nginxCpu: each(nginx, cpuOf) }),
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs, show) => `${show(Math.min(...xs))}-${show(Math.max(...xs))}`;
const fig = (x) => (x < 10 ? x.toFixed(1) : `${Math.round(x)}`);
const num = (x) => `${Math.round(x)}`;

const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-rooms-'));
const settings = path.join(dir, 'settings.json');
writeFileSync(settings, JSON.stringify({ password_cost: 10, limits: { authPerAddress: 1_000_000 } }));
const nakamaUrl = process.env.BENCH_NAKAMA_URL;
const nakamaData = process.env.BENCH_NAKAMA_DATA;
const started = [];
const targets = [];
let failed = false;
// Stopped from outside: the hosts this run started go with it.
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
  targets.push(floorTarget(echo), serviceTarget('node host', service.url, processMeter(service.pid)));
  if (nakamaUrl) {
    if (!nakamaData || !existsSync(path.join(nakamaData, 'run/nakama.pid'))) throw new Error('BENCH_NAKAMA_DATA: no running stack there');
    targets.push(serviceTarget('nakama', nakamaUrl, nakamaMeter(nakamaData)));
  }
  console.log(
    `rooms of ${ROOM} and the lobby (loopback; ${PLAYERS} players each changing its slot every ~${OP_MS / 1000} s; ` +
      `${CHURNERS} churners creating, renaming and closing a room, a step every ~${STEP_MS / 1000} s; ${WATCHERS} lobby watchers)`,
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
      results.get(t.name).push(await t.phase());
    }
  }

  console.log(`${ROUNDS} interleaved rounds of ${PHASE_MS / 1000} s per target; medians, spread min-max; ratio = target / floor`);
  const names = targets.map((t) => t.name);
  const col = 26;
  console.log('  ' + 'figure'.padEnd(38) + names.map((n) => n.padEnd(col)).join(''));
  const row = (label, key, show, withRatio) => {
    const cells = names.map((n) => {
      const xs = results.get(n).map((f) => f[key]).filter((x) => typeof x === 'number' && !Number.isNaN(x));
      if (!xs.length) return '-'.padEnd(col);
      const m = median(xs);
      const floor = median(results.get('floor').map((f) => f[key]));
      const ratio = withRatio && n !== 'floor' && floor > 0 ? ` x${(m / floor).toFixed(1)}` : '';
      return `${show(m)}${ratio} (${spread(xs, show)})`.padEnd(col);
    });
    console.log('  ' + label.padEnd(38) + cells.join(''));
  };
  row('room op to every member p50 (ms)', 'roomP50', fig, true);
  row('room op to every member p99 (ms)', 'roomP99', fig, true);
  row('lobby line to a watcher p50 (ms)', 'lobbyP50', fig, true);
  row('lobby line to a watcher p99 (ms)', 'lobbyP99', fig, true);
  row('  after room.create, p99', 'createdP99', fig, true);
  row('  after a rename, p99', 'changedP99', fig, true);
  row('  after the last member left, p99', 'closedP99', fig, true);
  row('room.create answer p50 (ms)', 'answerP50', fig, true);
  row('room.create answer p99 (ms)', 'answerP99', fig, true);
  row('room messages per second', 'perSecond', num, false);
  row('room ops measured', 'ops', num, false);
  row('lobby lines delivered', 'deliveries', num, false);
  row('  left out for a newer state of the room', 'superseded', num, false);
  row('lost (ops or lines)', 'lost', num, false);
  row('sockets dropped', 'dropped', num, false);
  row('requests refused as overload', 'refused', num, false);
  row('RSS, largest in a phase (MB)', 'rss', num, false);
  if (nakamaUrl) {
    row('  beside Nakama: PostgreSQL, PSS (MB)', 'pg', num, false);
    row('  beside Nakama: nginx, PSS (MB)', 'nginx', num, false);
  }
  row('CPU, % of one core', 'cpu', fig, false);
  if (nakamaUrl) {
    row('  beside Nakama: PostgreSQL', 'pgCpu', fig, false);
    row('  beside Nakama: nginx', 'nginxCpu', fig, false);
  }
  row('  this client (all targets share it)', 'clientCpu', fig, false);
  console.log("  (the room's tick is 100 ms; the floor's RSS and CPU are the echo server's; PSS and CPU of PostgreSQL");
  console.log('   and nginx sum all their processes)');
  for (const n of names) {
    const errors = results.get(n).flatMap((f) => f.errors);
    const lost = results.get(n).reduce((s, f) => s + f.lost + f.dropped, 0);
    if (errors.length || lost) failed = true;
    if (errors.length) console.log(`  ${n}: ${errors.length} errors, first: ${errors.slice(0, 3).join('; ')}`);
  }
} catch (e) {
  failed = true;
  console.error(`rooms bench failed: ${e.stack ?? e}`);
} finally {
  for (const t of targets) t.close();
  for (const s of started) await s.stop();
  rmSync(dir, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;
