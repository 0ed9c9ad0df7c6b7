// Start-up, idle memory and bridge figures of the launcher beside a bare Qt WebEngine window with
// the same bridge, measured in the same run, interleaved.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';

const require = createRequire(import.meta.url);
const WebSocket = require('../e2e/node_modules/ws');
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = process.env.KEST_BUILD ?? path.join(root, 'build');
const targets = {
  launcher: process.env.KEST_LAUNCHER ?? path.join(build, 'host/kestrel-launcher'),
  bare: path.join(build, 'bench/kestrel-bare'),
};
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
// The start figure is the noisiest: at least this many interleaved starts, the rounds past `rounds`
// measuring the start alone.
const startRounds = Math.max(rounds, Number(process.env.BENCH_START_ROUNDS ?? 9));
// The hidden-in-game figure: the first rounds also play a game of this length at 20 lines/s.
const playRounds = Math.min(rounds, Number(process.env.BENCH_PLAY_ROUNDS ?? 3));
const playSeconds = Number(process.env.BENCH_PLAY_S ?? 60);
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
  const game = sub('home/Games/Yuri');
  writeFileSync(path.join(game, 'RA2MD.MIX'), '');
  return {
    dir,
    game,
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

// Memory of the whole process tree, engine processes left out: PSS shares library pages among
// every process on the machine that maps them, so it moves with the neighbours; private memory
// (USS) does not, and is the budget figure.
function memoryKiB(pid, skip = new Set()) {
  let pss = 0;
  let uss = 0;
  for (const p of descendants(pid)) {
    if (skip.has(p)) continue;
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      pss += field('Pss');
      uss += field('Private_Clean') + field('Private_Dirty');
    } catch { /* gone */ }
  }
  return { pss, uss };
}

// CPU seconds used so far by each process of the tree.
function cpuTimes(pid, skip = new Set()) {
  const times = new Map();
  for (const p of descendants(pid)) {
    if (skip.has(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      times.set(p, (Number(fields[11]) + Number(fields[12])) / 100);
    } catch { /* gone */ }
  }
  return times;
}

// Share of one core the tree used between two readings (processes present in both).
function coreShare(before, after, seconds) {
  let used = 0;
  for (const [p, t] of after) if (before.has(p)) used += t - before.get(p);
  return used / seconds;
}

// Engine processes under the launcher (the engine double is called `kestrel`).
function engineProcesses(pid) {
  const out = new Set();
  for (const p of descendants(pid)) {
    try {
      if (readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'kestrel') out.add(p);
    } catch { /* gone */ }
  }
  return out;
}

// The page's initial scripts as the window loads them: the entry module and its preloads.
function initialScriptGzipBytes() {
  const dist = path.join(root, 'ui/dist');
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8');
  const files = new Set();
  for (const m of html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)) files.add(m[1]);
  for (const m of html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)) files.add(m[1]);
  let total = 0;
  for (const f of files) total += gzipSync(readFileSync(path.join(dist, f.replace(/^\//, ''))), { level: 9 }).length;
  return { total, files: files.size };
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

async function measure(name, round, startOnly = false) {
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
    if (startOnly) return { start };
    await sleep(3000);
    const idle = memoryKiB(child.pid);
    const small = await cdp.evaluate(roundTrips);
    const big = await cdp.evaluate(bigTransfer);
    const result = { start, pss: idle.pss, uss: idle.uss, ...small, big: big.total, worstSmallCall: big.worstSmallCall };

    // Hidden in the tray: idle, then (the launcher) with a game printing 20 lines/s.
    await cdp.evaluate("window.kestrelHost.invoke('kest_hide')");
    await sleep(5000);
    const hidden = memoryKiB(child.pid);
    result.hiddenUss = hidden.uss;
    if (round < playRounds) {
      const lines = playSeconds * 20;
      if (name === 'launcher') {
        await cdp.evaluate(`(async () => {
          const host = window.kestrelHost;
          await host.invoke('kest_set_retail', { path: ${JSON.stringify(box.game)} });
          window.__play = { lines: 0, inOrder: true, done: false };
          await host.listen('kest://status', (line) => {
            if (!line.startsWith('Frame ')) return;
            window.__play.lines += 1;
            if (line !== 'Frame ' + window.__play.lines + ' of the flood') window.__play.inOrder = false;
          });
          await host.listen('kest://exit', () => { window.__play.done = true; });
          const spawnIni = '[Settings]\\nScenario=x.map\\nIsSinglePlayer=Yes\\n[EngineDouble]\\nDurationMs=0\\nFlood=${lines}\\nFloodRate=20\\n';
          await host.invoke('kest_spawn', { spawnIni, scenario: 'x.map', mapSha256: '', gameId: '' });
          return true;
        })()`);
      }
      // Measure the middle of the game: skip its start, stop before its end.
      await sleep(2000);
      const engines = engineProcesses(child.pid);
      const before = cpuTimes(child.pid, engines);
      const t = performance.now();
      await sleep((playSeconds - 4) * 1000);
      const after = cpuTimes(child.pid, engines);
      result.playCpu = coreShare(before, after, (performance.now() - t) / 1000) * 100;
      result.playUss = memoryKiB(child.pid, engineProcesses(child.pid)).uss;
      if (name === 'launcher') {
        const deadline = performance.now() + 20_000;
        let play;
        do {
          await sleep(250);
          play = await cdp.evaluate('window.__play');
        } while (!play.done && performance.now() < deadline);
        if (play.lines !== lines || !play.inOrder) {
          throw new Error(`in-game lines: ${play.lines} of ${lines} reached the page, in order: ${play.inOrder}`);
        }
      }
    }
    return result;
  } finally {
    cdp?.close();
    child.kill('SIGTERM');
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    rmSync(box.dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = { launcher: [], bare: [] };
const starts = { launcher: [], bare: [] };
for (let i = 0; i < startRounds; i++) {
  for (const name of i % 2 ? ['bare', 'launcher'] : ['launcher', 'bare']) {
    const r = await measure(name, i, i >= rounds);
    if (i < rounds) results[name].push(r);
    starts[name].push(r.start);
  }
}

const mib = (v) => v / 1024;
const rows = [
  ['start to first bridge reply (ms)', 'start', 1.15],
  ['idle private memory (USS), all processes (MiB)', 'uss', 1.15, mib],
  ['idle PSS, all processes (MiB)', 'pss', null, mib],
  ['hidden, after the transfers: private memory (MiB)', 'hiddenUss', null, mib],
  ['small command round trip p50 (ms)', 'p50', 1.5],
  ['small command round trip p99 (ms)', 'p99', null],
  ['8 MiB bytes page -> host -> page (ms)', 'big', null],
  ['worst small call during the 8 MiB (ms)', 'worstSmallCall', null],
];
const spread = (xs) => `${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)}`;
console.log(`medians of ${rounds} interleaved runs (the start: ${startRounds}), spread min-max`);
console.log('figure'.padEnd(48), 'launcher'.padStart(10), 'bare'.padStart(10), 'ratio'.padStart(7), '  budget', ' spread launcher | bare');
let over = false;
for (const [label, key, budget, scale = (v) => v] of rows) {
  const ls = key === 'start' ? starts.launcher : results.launcher.map((r) => scale(r[key]));
  const bs = key === 'start' ? starts.bare : results.bare.map((r) => scale(r[key]));
  const l = median(ls);
  const b = median(bs);
  const ratio = l / b;
  const verdict = budget === null ? '' : ratio <= budget ? `<= ${budget} ok` : `> ${budget} OVER`;
  if (budget !== null && ratio > budget) over = true;
  console.log(label.padEnd(48), l.toFixed(2).padStart(10), b.toFixed(2).padStart(10),
    ratio.toFixed(2).padStart(7), ' ' + verdict.padEnd(10), spread(ls), '|', spread(bs));
}

// Hidden in the tray with a game running: the launcher's share of a core (engine left out)
// beside the bare window hidden and idle over the same time.
const played = (who, key) => results[who].filter((r) => r[key] !== undefined).map((r) => r[key]);
if (playRounds > 0) {
  const lc = played('launcher', 'playCpu');
  const bc = played('bare', 'playCpu');
  const cpuOk = median(lc) <= 1;
  if (!cpuOk) over = true;
  console.log(`hidden in game, 20 lines/s for ${playSeconds} s (median of ${playRounds}, spread min-max):`);
  console.log(`  CPU, % of one core: launcher ${median(lc).toFixed(2)} (${spread(lc)}), bare window hidden idle ${median(bc).toFixed(2)} (${spread(bc)}); budget <= 1 ${cpuOk ? 'ok' : 'OVER'}`);
  const lm = played('launcher', 'playUss').map(mib);
  // Against the same window hidden and idle just before the game (both after the transfers).
  const li = played('launcher', 'playUss').map((_, i) => mib(results.launcher[i].hiddenUss));
  const memOk = median(lm) <= median(li) * 1.02;
  if (!memOk) over = true;
  console.log(`  private memory (MiB): launcher in game ${median(lm).toFixed(1)} (${spread(lm)}), the same launcher hidden and idle before it ${median(li).toFixed(1)}; budget <= idle (2 % noise) ${memOk ? 'ok' : 'OVER'}`);
}

const script = initialScriptGzipBytes();
const scriptOk = script.total <= 200 * 1000;
if (!scriptOk) over = true;
console.log(`initial page script: ${(script.total / 1000).toFixed(1)} KB gzip in ${script.files} file(s); budget <= 200 KB ${scriptOk ? 'ok' : 'OVER'}`);
process.exitCode = over ? 2 : 0;
