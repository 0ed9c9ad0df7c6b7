// The game service under a crowd and under abuse, on loopback only, each phase bounded in time:
// chat delivery for 200 honest members with and without one flooding client, the service's peak
// memory while a flood meets readers that stopped reading, and the largest crowd it holds with
// no dropped socket. The service runs as its own process; every client lives in this one.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { guest, ms, pct, sleep, start } from './lib.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'service/package.json'));
const WebSocket = require('ws');

const HONEST = Number(process.env.BENCH_MEMBERS ?? 200);
const PHASE_MS = Number(process.env.BENCH_PHASE_MS ?? 10_000);
const CROWD_STEPS = (process.env.BENCH_CROWD ?? '250,500,1000,1500,2000').split(',').map(Number);
const HOLD_MS = Number(process.env.BENCH_HOLD_MS ?? 12_000);
const run = randomBytes(4).toString('hex');
async function startService(limits) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-service-'));
  const file = path.join(dir, 'settings.json');
  writeFileSync(file, JSON.stringify({ password_cost: 10, limits: { authPerAddress: 1_000_000, ...limits } }));
  const service = await start(path.join(root, 'service/bin/kestrel-service'), ['--memory', '--config', file, '--node', 'bench=0']);
  return {
    ...service,
    async stop() {
      await service.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

let devices = 0;
const guestOf = async (url) => (await guest(url, `bench-${run}-${++devices}`)).token;

// One realtime client as the launcher's page would be: requests with cids, a ping every 10 s
// whose pong is late after 10 s, and chat messages handed to `onChat`.
class Member {
  constructor(url, token) {
    this.ws = new WebSocket(`${url.replace('http', 'ws')}/ws?lang=en&status=true&token=${encodeURIComponent(token)}`);
    this.pending = new Map();
    this.cid = 0;
    this.closed = false;
    this.latePongs = 0;
    this.onChat = () => {};
    this.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.channel_message) return this.onChat(m.channel_message);
      const p = m.cid !== undefined && this.pending.get(m.cid);
      if (p) {
        this.pending.delete(m.cid);
        p(m);
      }
    });
    this.ws.on('close', () => {
      this.closed = true;
      clearInterval(this.pinger);
    });
    this.ws.on('error', () => {});
  }

  open() {
    return new Promise((resolve, reject) => {
      this.ws.once('open', () => {
        this.pinger = setInterval(() => {
          const sent = performance.now();
          this.request({ ping: {} }).then(() => {
            if (performance.now() - sent > 10_000) this.latePongs++;
          });
        }, 10_000);
        resolve(this);
      });
      this.ws.once('error', reject);
    });
  }

  request(body) {
    const cid = String(++this.cid);
    return new Promise((resolve) => {
      this.pending.set(cid, resolve);
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ cid, ...body }));
    });
  }

  // Sends without waiting for the answer, as a flooding client does.
  fire(body) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify({ cid: String(++this.cid), ...body }));
  }

  async join(room) {
    const m = await this.request({ channel_join: { target: room, type: 1 } });
    if (!m.channel) throw new Error(`join ${room}: ${JSON.stringify(m)}`);
    return m.channel.id;
  }

  close() {
    clearInterval(this.pinger);
    this.ws.terminate();
  }
}

async function members(url, n, batch = 25) {
  const out = [];
  for (let i = 0; i < n; i += batch) {
    const tokens = await Promise.all(Array.from({ length: Math.min(batch, n - i) }, () => guestOf(url)));
    out.push(...(await Promise.all(tokens.map((t) => new Member(url, t).open()))));
  }
  return out;
}

// A reader that joins a room and then never reads again (a bare socket, so no library resumes it).
async function stalledReader(url, token, room) {
  const { port } = new URL(url);
  const socket = connect(Number(port), '127.0.0.1');
  await new Promise((r) => socket.once('connect', r));
  socket.on('error', () => {});
  socket.write(
    `GET /ws?lang=en&status=true&token=${encodeURIComponent(token)} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
      'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n' +
      `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\n\r\n`,
  );
  let seen = '';
  await new Promise((resolve) => {
    const onData = (c) => {
      seen += c.toString('latin1');
      if (seen.includes('"cid":"j"')) {
        socket.off('data', onData);
        socket.pause();
        resolve();
      }
    };
    socket.on('data', onData);
    const payload = Buffer.from(JSON.stringify({ cid: 'j', channel_join: { target: room, type: 1 } }));
    socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0]), payload]));
  });
  return socket;
}

// ---- 1. delivery to 200 honest members, without and with one flooding client
async function delivery() {
  const service = await startService({});
  try {
    const crowd = await members(service.url, HONEST);
    const [flooder] = await members(service.url, 1);
    const channel = (await Promise.all(crowd.map((m) => m.join('bench'))))[0];
    await flooder.join('bench');
    const phase = async (flood, duration = PHASE_MS) => {
      const latencies = [];
      let honestIn = 0;
      let floodIn = 0;
      for (const m of crowd) {
        m.onChat = (msg) => {
          const text = JSON.parse(msg.content).text;
          if (text.startsWith('h')) {
            latencies.push(performance.now() - Number(text.slice(1)));
            honestIn++;
          } else floodIn++;
        };
      }
      // Every member says something every 10 s, spread evenly.
      const timers = crowd.map((m, i) =>
        setTimeout(function say() {
          m.fire({ channel_message_send: { channel_id: channel, content: JSON.stringify({ text: `h${performance.now()}` }) } });
          timers[i] = setTimeout(say, 10_000);
        }, (i * 10_000) / crowd.length),
      );
      let refused = 0;
      let fired = 0;
      const flooding = flood
        ? setInterval(() => {
            for (let i = 0; i < 20 && flooder.ws.bufferedAmount < 1 << 20; i++, fired++) {
              flooder.fire({ channel_message_send: { channel_id: channel, content: JSON.stringify({ text: 'f'.repeat(200) }) } });
            }
          }, 5)
        : undefined;
      const countRefused = (d) => d.includes('rate_limited') && refused++;
      flooder.ws.on('message', countRefused);
      await sleep(duration);
      clearInterval(flooding);
      timers.forEach(clearTimeout);
      await sleep(1500); // let the last messages land
      flooder.ws.off('message', countRefused);
      const dropped = crowd.filter((m) => m.closed).length;
      return { p50: pct(latencies, 50), p99: pct(latencies, 99), honestIn, floodIn, fired, refused, dropped };
    };
    await phase(false, 3000); // warm-up, not counted
    const quiet = await phase(false);
    const flood = await phase(true);
    console.log(`delivery to ${HONEST} members, ${PHASE_MS / 1000} s each (one message per member per 10 s):`);
    console.log(`  without a flooder: p50 ${ms(quiet.p50)}, p99 ${ms(quiet.p99)}; ${quiet.honestIn} deliveries`);
    console.log(
      `  with one flooder:  p50 ${ms(flood.p50)}, p99 ${ms(flood.p99)}; ${flood.honestIn} honest and ${flood.floodIn} flood deliveries; ` +
        `the flooder sent ${flood.fired}, ${flood.refused} refused as rate_limited; ${flood.dropped} members dropped`,
    );
    console.log(`  honest p99 with the flooder / without: ${(flood.p99 / quiet.p99).toFixed(2)}x (goal < 2x)`);
    [...crowd, flooder].forEach((m) => m.close());
  } finally {
    await service.stop();
  }
}

// ---- 2. peak memory: a flood at full speed (chat rate limit lifted) meets two stalled readers
async function stalledFlood() {
  const service = await startService({ chatPerMinute: 1_000_000_000, chatBurst: 1_000_000 });
  try {
    const stalled = [await stalledReader(service.url, await guestOf(service.url), 'stall'), await stalledReader(service.url, await guestOf(service.url), 'stall')];
    const [flooder] = await members(service.url, 1);
    const channel = await flooder.join('stall');
    const base = service.rssMb();
    let peak = base;
    const poll = setInterval(() => (peak = Math.max(peak, service.rssMb())), 100);
    const text = 'z'.repeat(2000);
    let sent = 0;
    const until = performance.now() + PHASE_MS;
    const inFlight = new Set();
    while (performance.now() < until) {
      while (inFlight.size < 100) {
        const p = flooder.request({ channel_message_send: { channel_id: channel, content: JSON.stringify({ text }) } });
        inFlight.add(p);
        p.then(() => inFlight.delete(p));
        sent++;
      }
      await Promise.race(inFlight);
    }
    clearInterval(poll);
    console.log(
      `peak service RSS during a ${PHASE_MS / 1000} s flood with 2 stalled readers: ${peak.toFixed(0)} MB ` +
        `(before the flood ${base.toFixed(0)} MB; ${sent} messages of 2 KB at full speed; goal < 150 MB)`,
    );
    flooder.close();
    stalled.forEach((s) => s.destroy());
  } finally {
    await service.stop();
  }
}

// ---- 3. the largest crowd held for a while with no dropped socket and no late pong: rooms
// of 100, each member chatting once every 20 s
async function crowd() {
  const service = await startService({});
  const all = [];
  let held = 0;
  let note = '';
  try {
    for (const target of CROWD_STEPS) {
      const fresh = await members(service.url, target - all.length).catch((err) => {
        note = `connecting the ${target}: ${err.message}`;
        return null;
      });
      if (!fresh) break;
      const start = all.length;
      all.push(...fresh);
      await Promise.all(fresh.map((m, i) => m.join(`crowd${Math.floor((start + i) / 100)}`).then((id) => (m.channel = id))));
      const timers = all.map((m, i) =>
        setTimeout(function say() {
          m.fire({ channel_message_send: { channel_id: m.channel, content: JSON.stringify({ text: 'hello room' }) } });
          timers[i] = setTimeout(say, 20_000);
        }, (i * 20_000) / all.length),
      );
      await sleep(HOLD_MS);
      timers.forEach(clearTimeout);
      // A ping round after the hold: every pong must come within 10 s.
      const t0 = performance.now();
      const pongs = await Promise.all(all.map((m) => Promise.race([m.request({ ping: {} }).then(() => performance.now() - t0), sleep(10_000).then(() => Infinity)])));
      const dropped = all.filter((m) => m.closed).length;
      const late = all.reduce((n, m) => n + m.latePongs, 0) + pongs.filter((p) => p === Infinity).length;
      console.log(`  ${all.length} clients: ${dropped} dropped, ${late} late pongs, slowest pong ${ms(Math.max(...pongs))}, service RSS ${service.rssMb().toFixed(0)} MB`);
      if (dropped > 0 || late > 0) break;
      held = all.length;
    }
    const all_held = held === CROWD_STEPS[CROWD_STEPS.length - 1];
    console.log(
      `largest client count held with no dropped sockets: ${held}${all_held ? ' (the largest step tried)' : ''}${note ? ` (${note})` : ''}`,
    );
  } finally {
    all.forEach((m) => m.close());
    await service.stop();
  }
}

console.log('service load (loopback; the service in its own process, every client in this one)');
await delivery();
await stalledFlood();
await crowd();
