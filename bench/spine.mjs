// Start-up, idle memory and bridge figures of the launcher beside a bare Qt WebEngine window with
// the same bridge, measured in the same run, interleaved.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const require = createRequire(import.meta.url);
const WebSocket = require('../e2e/node_modules/ws');
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = process.env.KEST_BUILD ?? path.join(root, 'build');
const targets = {
  launcher: path.join(build, 'host/kestrel-launcher'),
  bare: path.join(build, 'bench/kestrel-bare'),
};
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sandboxEnv() {
  const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-'));
  const sub = (n) => {
    const p = path.join(dir, n);
    mkdirSync(p, { recursive: true });
    return p;
  };
  const runtime = sub('runtime');
  chmodSync(runtime, 0o700);
  return {
    dir,
    env: {
      PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY ?? "",
      HOME: sub("home"),
      XDG_CONFIG_HOME: sub('config'), XDG_DATA_HOME: sub('data'), XDG_CACHE_HOME: sub('cache'),
      XDG_RUNTIME_DIR: runtime, TMPDIR: sub('tmp'),
    },
  };
}

class Cdp {
  constructor(ws) {
    this.ws = ws; this.id = 0; this.pending = new Map();
    ws.on('message', (d) => {
      const m = JSON.parse(d.toString());
      if (m.id !== undefined) this.pending.get(m.id)?.(m);
    });
  }
  static async open(port) {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const page = list.find((t) => t.type === 'page');
    if (!page) throw new Error('no page');
    const ws = new WebSocket(page.webSocketDebuggerUrl);
    await new Promise((res, rej) => ws.once('open', res).once('error', rej));
    return new Cdp(ws);
  }
  evaluate(expression) {
    const id = ++this.id;
    return new Promise((resolve, reject) => {
      this.pending.set(id, (m) => {
        this.pending.delete(id);
        const r = m.result;
        if (m.error || r.exceptionDetails) reject(new Error(JSON.stringify(m.error ?? r.exceptionDetails)));
        else resolve(r.result.value);
      });
      this.ws.send(JSON.stringify({ id, method: 'Runtime.evaluate',
        params: { expression, awaitPromise: true, returnByValue: true } }));
    });
  }
  close() { this.ws.close(); }
}

function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

function pssKiB(pid) {
  let total = 0;
  for (const p of descendants(pid)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

const firstReply = "window.kestrelHost.invoke('kest_echo_bytes', { bytes: [] }).then(() => true)";

const roundTrips = `(async () => {
  const host = window.kestrelHost, times = [];
  for (let i = 0; i < 200; i++) await host.invoke('kest_echo_bytes', { bytes: [1, 2, 3] });
  for (let i = 0; i < 2000; i++) {
    const t = performance.now();
    await host.invoke('kest_echo_bytes', { bytes: [1, 2, 3] });
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  return { p50: times[1000], p99: times[1980] };
})()`;

const bigTransfer = `(async () => {
  const host = window.kestrelHost, size = 8 * 1024 * 1024, data = new Uint8Array(size);
  for (let i = 0; i < size; i++) data[i] = (i * 7) & 255;
  let worst = 0, stop = false;
  const probe = (async () => {
    while (!stop) {
      const t = performance.now();
      await host.invoke('kest_echo_bytes', { bytes: [] });
      worst = Math.max(worst, performance.now() - t);
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  const t = performance.now();
  const back = await host.invoke('kest_echo_bytes', { bytes: data });
  const total = performance.now() - t;
  stop = true; await probe;
  if (back.length !== size || back[size - 1] !== data[size - 1]) throw new Error('bytes changed');
  return { total, worstSmallCall: worst };
})()`;

async function measure(name) {
  const port = await freePort();
  const box = sandboxEnv();
  const t0 = performance.now();
  const child = spawn(targets[name], [], {
    env: { ...box.env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }, stdio: 'ignore',
  });
  let cdp;
  let start;
  try {
    for (;;) {
      try {
        cdp ??= await Cdp.open(port);
        if (await cdp.evaluate(`typeof window.kestrelHost === 'object' && ${firstReply}`)) {
          start = performance.now() - t0;
          break;
        }
      } catch (e) { if (process.env.BENCH_DEBUG) console.error(String(e)); }
      if (performance.now() - t0 > 30_000) throw new Error(`${name}: no reply within 30 s`);
      await sleep(5);
    }
    await sleep(3000);
    const pss = pssKiB(child.pid);
    const small = await cdp.evaluate(roundTrips);
    const big = await cdp.evaluate(bigTransfer);
    return { start, pss, ...small, big: big.total, worstSmallCall: big.worstSmallCall };
  } finally {
    cdp?.close();
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    rmSync(box.dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = { launcher: [], bare: [] };
for (let i = 0; i < rounds; i++) {
  for (const name of i % 2 ? ['bare', 'launcher'] : ['launcher', 'bare']) {
    results[name].push(await measure(name));
  }
}

const rows = [
  ['start to first bridge reply (ms)', 'start', 1.15],
  ['idle PSS, all processes (MiB)', 'pss', 1.15, (v) => v / 1024],
  ['small command round trip p50 (ms)', 'p50', 1.5],
  ['small command round trip p99 (ms)', 'p99', null],
  ['8 MiB bytes page -> host -> page (ms)', 'big', null],
  ['worst small call during the 8 MiB (ms)', 'worstSmallCall', null],
];
console.log(`medians of ${rounds} interleaved runs`);
console.log('figure'.padEnd(42), 'launcher'.padStart(10), 'bare'.padStart(10), 'ratio'.padStart(7), ' budget');
let over = false;
for (const [label, key, budget, scale = (v) => v] of rows) {
  const l = scale(median(results.launcher.map((r) => r[key])));
  const b = scale(median(results.bare.map((r) => r[key])));
  const ratio = l / b;
  const verdict = budget === null ? '' : ratio <= budget ? `<= ${budget} ok` : `> ${budget} OVER`;
  if (budget !== null && ratio > budget) over = true;
  console.log(label.padEnd(42), l.toFixed(2).padStart(10), b.toFixed(2).padStart(10),
    ratio.toFixed(2).padStart(7), ' ' + verdict);
}
process.exitCode = over ? 2 : 0;
