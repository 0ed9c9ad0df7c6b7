// Rooms under set-up traffic, on loopback: N players in rooms of 8, each changing its own slot
// about once a second. Reports state messages per second, the time from an op to the moment
// every member of the room has the state that shows it (p50/p99), and the service's RSS —
// beside a plain ws server that fans each message out to the same groups of 8, measured in
// the same run, as the floor. The service and the echo server run as their own processes.
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { guest, ms, pct, rssOf, sleep, start } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'service/package.json'));
const WebSocket = require('ws');

const PLAYERS = Number(process.env.BENCH_ROOM_PLAYERS ?? 400);
const ROOM = 8;
const PHASE_MS = Number(process.env.BENCH_ROOM_MS ?? 10_000);
const OP_MS = Number(process.env.BENCH_ROOM_OP_MS ?? 1000);
const BUILD = 'bench-build';
const SHA = 'be'.repeat(32);
const run = randomBytes(4).toString('hex');
let devices = 0;
const guestOf = (url) => guest(url, `bench-room-${run}-${++devices}`);

// A bare realtime client: requests by cid, room messages decoded to {op, body}.
class Player {
  constructor(url, who) {
    this.who = who;
    this.ws = new WebSocket(`${url.replace('http', 'ws')}/ws?lang=en&status=false&token=${encodeURIComponent(who.token)}`);
    this.cid = 0;
    this.waiting = new Map();
    this.onRoom = () => {};
    this.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.cid && this.waiting.has(m.cid)) {
        this.waiting.get(m.cid)(m);
        this.waiting.delete(m.cid);
      } else if (m.match_data) {
        const text = m.match_data.data ? Buffer.from(m.match_data.data, 'base64').toString() : '';
        this.onRoom(Number(m.match_data.op_code), text ? JSON.parse(text) : {});
      }
    });
  }
  open() {
    return new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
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
  sendOp(matchId, op, body) {
    const data = Buffer.from(JSON.stringify(body)).toString('base64');
    this.ws.send(JSON.stringify({ match_data_send: { match_id: matchId, op_code: String(op), data } }));
  }
  close() {
    this.ws.terminate();
  }
}

async function roomsRun(url) {
  const players = [];
  for (let i = 0; i < PLAYERS; i++) {
    const p = new Player(url, await guestOf(url));
    await p.open();
    players.push(p);
  }
  const rooms = [];
  for (let i = 0; i < players.length; i += ROOM) {
    const members = players.slice(i, i + ROOM);
    const created = await members[0].request({
      rpc: {
        id: 'room.create',
        payload: JSON.stringify({ name: `bench ${i / ROOM}`, mode: 'normal', game_mode: 1, password: '', map_sha256: SHA, capacity: ROOM, build: BUILD }),
      },
    });
    if (!created.rpc) throw new Error(`room.create: ${JSON.stringify(created)}`);
    const id = JSON.parse(created.rpc.payload).room_id;
    for (const m of members) {
      const joined = await m.request({ match_join: { match_id: id, metadata: { build: BUILD, password: '' } } });
      if (!joined.match) throw new Error(`join: ${JSON.stringify(joined)}`);
    }
    rooms.push({ id, members });
  }
  await sleep(500);

  // Each member has one change in flight: its own slot's country, until all 8 have seen it.
  let states = 0;
  let measuring = false;
  const latencies = [];
  for (const room of rooms) {
    for (const m of room.members) {
      m.slot = -1;
      m.pending = null;
      m.value = -1;
      m.onRoom = (op, body) => {
        if (op !== 100) return;
        if (measuring) states++;
        const now = performance.now();
        for (const sender of room.members) {
          if (m.slot === -1 && sender === m) m.slot = body.slots.findIndex((s) => s.user_id === m.who.uid);
          const p = sender.pending;
          if (!p || p.seen.has(m) || body.slots[p.slot]?.country !== p.value) continue;
          p.seen.add(m);
          if (p.seen.size === room.members.length) {
            if (measuring) latencies.push(now - p.t0);
            sender.pending = null;
          }
        }
      };
    }
  }
  for (const room of rooms) room.members[0].sendOp(room.id, 10, {});
  await sleep(500);

  const stopAt = { t: 0 };
  const tick = (m, room) => {
    if (performance.now() > stopAt.t) return;
    if (!m.pending && m.slot >= 0) {
      m.value = m.value >= 9 ? -1 : m.value + 1;
      m.pending = { slot: m.slot, value: m.value, t0: performance.now(), seen: new Set() };
      m.sendOp(room.id, 2, { slot: m.slot, country: m.value });
    }
    setTimeout(() => tick(m, room), OP_MS * (0.5 + Math.random()));
  };
  stopAt.t = performance.now() + 1500 + PHASE_MS;
  for (const room of rooms) for (const m of room.members) setTimeout(() => tick(m, room), Math.random() * OP_MS);
  await sleep(1500); // warm-up
  measuring = true;
  const rssBefore = [];
  const t0 = performance.now();
  while (performance.now() - t0 < PHASE_MS) {
    await sleep(1000);
    rssBefore.push(rssOf(service.pid));
  }
  measuring = false;
  const seconds = (performance.now() - t0) / 1000;
  for (const p of players) p.close();
  return { perSecond: states / seconds, p50: pct(latencies, 50), p99: pct(latencies, 99), ops: latencies.length, rss: Math.max(...rssBefore) };
}

// The floor: a ws server that sends each message to its sender's group of 8, same clients and rate.
const ECHO = `
const WebSocket = require(${JSON.stringify(require.resolve('ws'))});
const http = require('node:http');
const server = http.createServer();
const wss = new WebSocket.Server({ server });
const groups = new Map();
wss.on('connection', (ws, req) => {
  const g = new URL(req.url, 'http://x').searchParams.get('g');
  if (!groups.has(g)) groups.set(g, new Set());
  groups.get(g).add(ws);
  ws.on('message', (d) => { const t = d.toString(); for (const o of groups.get(g)) o.send(t); });
  ws.on('close', () => groups.get(g).delete(ws));
});
server.listen(0, '127.0.0.1', () => console.log('listening on http://127.0.0.1:' + server.address().port));
`;

async function echoRun(url) {
  const clients = [];
  for (let i = 0; i < PLAYERS; i++) {
    const ws = new WebSocket(`${url.replace('http', 'ws')}/?g=${Math.floor(i / ROOM)}`);
    await new Promise((r, j) => (ws.once('open', r), ws.once('error', j)));
    clients.push(ws);
  }
  const latencies = [];
  let measuring = false;
  const groups = [];
  for (let i = 0; i < clients.length; i += ROOM) groups.push(clients.slice(i, i + ROOM));
  for (const group of groups) {
    for (const [k, ws] of group.entries()) {
      ws.pending = null;
      ws.on('message', (d) => {
        const { from, n } = JSON.parse(d.toString());
        const sender = group[from];
        const p = sender.pending;
        if (!p || p.n !== n) return;
        p.seen++;
        if (p.seen === group.length) {
          if (measuring) latencies.push(performance.now() - p.t0);
          sender.pending = null;
        }
      });
      ws.k = k;
      ws.n = 0;
    }
  }
  const stopAt = performance.now() + 1500 + PHASE_MS;
  const tick = (ws) => {
    if (performance.now() > stopAt) return;
    if (!ws.pending) {
      ws.pending = { n: ++ws.n, t0: performance.now(), seen: 0 };
      ws.send(JSON.stringify({ from: ws.k, n: ws.n, slot: ws.k, country: ws.n % 10 }));
    }
    setTimeout(() => tick(ws), OP_MS * (0.5 + Math.random()));
  };
  for (const ws of clients) setTimeout(() => tick(ws), Math.random() * OP_MS);
  await sleep(1500);
  measuring = true;
  await sleep(PHASE_MS);
  measuring = false;
  for (const ws of clients) ws.terminate();
  return { p50: pct(latencies, 50), p99: pct(latencies, 99) };
}

const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-rooms-'));
const settings = path.join(dir, 'settings.json');
writeFileSync(settings, JSON.stringify({ password_cost: 10, limits: { authPerAddress: 1_000_000 } }));
const service = await start(path.join(root, 'service/bin/kestrel-service'), ['--memory', '--config', settings, '--node', 'bench=0']);
const echo = await start(process.execPath, ['-e', ECHO]);
try {
  console.log(`rooms of ${ROOM} (loopback; ${PLAYERS} players each changing its slot every ~${OP_MS / 1000} s, ${PHASE_MS / 1000} s measured)`);
  const rooms = await roomsRun(service.url);
  const floor = await echoRun(echo.url);
  console.log(`  state messages: ${Math.round(rooms.perSecond)} per second; ${rooms.ops} ops seen by their whole room`);
  console.log(`  op to state at every member: p50 ${ms(rooms.p50)}, p99 ${ms(rooms.p99)} (the room's tick is 100 ms)`);
  console.log(`  plain ws fan-out floor:      p50 ${ms(floor.p50)}, p99 ${ms(floor.p99)}`);
  console.log(`  service RSS: ${rooms.rss.toFixed(0)} MB`);
} finally {
  await service.stop();
  await echo.stop();
  rmSync(dir, { recursive: true, force: true });
}
