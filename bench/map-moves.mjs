// An 8 MiB map through the page's `ensureMap` (ticket download → verified, installed .map) and
// `uploadMap` (digest, "map.begin", 1 MiB base64url chunks, install), each beside a plain move of
// bytes of the same size from the same service in the same run: the ticket's file fetched
// without checks, and the same chunk calls sent without the page's checks. Medians over rounds,
// the ratio to the plain move, and the page's longest main-thread stall during each.
import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { ms, pct, sleep, start } from './lib.mjs';

const require = createRequire(import.meta.url);
const { chromium } = require('../e2e/node_modules/playwright-core');
const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const launcherPath = process.env.KEST_LAUNCHER ?? path.join(root, 'build/host/kestrel-launcher');
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const SIZE = 8 * 1024 * 1024;

function freePort(port = 0) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once('error', () => resolve(0));
    s.listen(port, '127.0.0.1', () => {
      const got = s.address().port;
      s.close(() => resolve(got));
    });
  });
}

// The page reaches only loopback ports 7350–7399; take a free one from the top.
async function servicePort() {
  for (let p = 7399; p >= 7350; p--) if (await freePort(p)) return p;
  throw new Error('no free port in 7350–7399');
}

// A map of exactly SIZE bytes: a header the page and the service read, then terrain-like lines.
function mapBytes() {
  const head = '[Basic]\nName=Bench\n[Map]\nSize=0,0,200,200\nTheater=TEMPERATE\n[Waypoints]\n0=30030\n1=60060\n[IsoMapPack5]\n';
  const noise = randomBytes(SIZE).toString('base64');
  const lines = [];
  let length = head.length;
  for (let i = 0, n = 1; length < SIZE; i += 70, n++) {
    const line = `${n}=${noise.slice(i, i + 70)}\n`;
    lines.push(line);
    length += line.length;
  }
  const text = head + lines.join('');
  // Trim the last line so the total is exact.
  return Buffer.from(text.slice(0, SIZE - 1) + '\n');
}

function sandbox(port, cdp) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-maps-'));
  const sub = (n) => {
    const p = path.join(dir, n);
    mkdirSync(p, { recursive: true });
    return p;
  };
  const runtime = sub('runtime');
  chmodSync(runtime, 0o700);
  return {
    dir,
    maps: path.join(dir, 'data', 'com.kestrel.launcher', 'maps'),
    env: {
      PATH: process.env.PATH,
      DISPLAY: process.env.DISPLAY,
      XAUTHORITY: process.env.XAUTHORITY ?? '',
      LANG: 'C.UTF-8',
      HOME: sub('home'),
      XDG_CONFIG_HOME: sub('config'),
      XDG_DATA_HOME: sub('data'),
      XDG_CACHE_HOME: sub('cache'),
      XDG_RUNTIME_DIR: runtime,
      TMPDIR: sub('tmp'),
      QT_QPA_PLATFORM: 'xcb',
      KEST_SERVICE_PORT: String(port),
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdp}`,
    },
  };
}

// Page-side helpers, sent as source: the stores, a long-task watch, and the plain moves.
const PAGE_SETUP = `(() => {
  const app = document.querySelector('#app').__vue_app__;
  const stores = app.config.globalProperties.$pinia._s;
  window.benchStore = (id) => stores.get(id);
  const b64url = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s).replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');
  };
  // The main thread's longest stall: the widest gap between ticks of a 10 ms timer. (Long-task
  // entries are not reported for work started through the debugger, which is how this runs.)
  window.benchTimed = async (fn) => {
    let last = performance.now();
    let longest = 0;
    const tick = setInterval(() => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }, 10);
    const t0 = performance.now();
    try {
      await fn();
    } finally {
      // A stall at the very end shows at the next tick.
      await new Promise((r) => setTimeout(r, 30));
      clearInterval(tick);
    }
    return { took: performance.now() - t0 - 30, longest };
  };
  window.benchPlainUpload = async (bytes, sha256) => {
    const session = window.benchStore('session');
    await session.rpc('map.begin', { sha256, byte_length: bytes.length });
    for (let offset = 0; offset < bytes.length; offset += 1048576) {
      await session.rpc('map.chunk', { sha256, offset, data: b64url(bytes.subarray(offset, offset + 1048576)) });
    }
  };
  window.benchPlainDownload = async (sha256) => {
    const session = window.benchStore('session');
    const node = window.benchStore('node');
    const ticket = await session.rpc('map.ticket', { sha256 });
    const res = await fetch(node.baseUrl + ticket.url);
    return (await res.arrayBuffer()).byteLength;
  };
})()`;

async function main() {
  if (!existsSync(launcherPath)) throw new Error(`no launcher at ${launcherPath}: build it first`);
  const port = await servicePort();
  const service = await start(path.join(root, 'service/bin/kestrel-service'), ['--memory', '--node', `local=${port}`]);
  const box = sandbox(port, await freePort());
  const child = spawn(launcherPath, [], { env: box.env, stdio: 'ignore' });
  let browser;
  try {
    const cdp = `http://127.0.0.1:${box.env.QTWEBENGINE_REMOTE_DEBUGGING.split(':')[1]}`;
    for (let i = 0; ; i++) {
      if (await fetch(`${cdp}/json/version`).then((r) => r.ok, () => false)) break;
      if (i > 300) throw new Error('no remote debugging');
      await sleep(100);
    }
    browser = await chromium.connectOverCDP(cdp, { noDefaults: true });
    let page;
    while (!(page = browser.contexts()[0]?.pages()[0])) await sleep(100);
    await page.waitForSelector('.app-main', { timeout: 30_000 });
    await page.waitForFunction(() => document.querySelector('#app')?.__vue_app__, undefined, { polling: 100 });
    await page.evaluate(PAGE_SETUP);
    await page.evaluate(() => window.benchStore('session').guest());
    await page.waitForFunction(() => window.benchStore('session').status === 'online', undefined, { polling: 100, timeout: 30_000 });

    // The stall watch must see a stall it is shown, or its figures would mean nothing.
    const probe = await page.evaluate(() =>
      window.benchTimed(async () => {
        const end = performance.now() + 120;
        while (performance.now() < end);
      }),
    );
    if (probe.longest < 100) {
      throw new Error(`the stall watch missed a 120 ms task (${probe.longest} ms)`);
    }

    const figures = { upload: [], plainUpload: [], ensure: [], plainDownload: [], upLong: [], ensureLong: [], plainUpLong: [], plainDownLong: [] };
    for (let round = 0; round < rounds; round++) {
      // Two maps of one size: one through the page's upload, one sent plainly.
      const [a, b] = [mapBytes(), mapBytes()];
      // The bytes reach the page before the clock starts.
      await page.evaluate(
        ([x, y]) => {
          const bytes = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
          window.benchA = bytes(x);
          window.benchB = bytes(y);
        },
        [a.toString('base64'), b.toString('base64')],
      );
      const up = await page.evaluate(() =>
        window.benchTimed(() => window.benchStore('game').uploadMap(new Blob([window.benchA]))),
      );
      const shaB = createHash('sha256').update(b).digest('hex');
      const plainUp = await page.evaluate(
        (sha) => window.benchTimed(() => window.benchPlainUpload(window.benchB, sha)),
        shaB,
      );
      const shaA = createHash('sha256').update(a).digest('hex');
      // The upload installed A here; take it away so `ensureMap` fetches it again.
      unlinkSync(path.join(box.maps, `${shaA}.map`));
      const ensure = await page.evaluate(
        (sha) => window.benchTimed(async () => {
          if (!(await window.benchStore('game').ensureMap(sha))) throw new Error('map not installed');
        }),
        shaA,
      );
      const plainDown = await page.evaluate((sha) => window.benchTimed(() => window.benchPlainDownload(sha)), shaA);
      figures.upload.push(up.took);
      figures.upLong.push(up.longest);
      figures.plainUpload.push(plainUp.took);
      figures.plainUpLong.push(plainUp.longest);
      figures.ensure.push(ensure.took);
      figures.ensureLong.push(ensure.longest);
      figures.plainDownload.push(plainDown.took);
      figures.plainDownLong.push(plainDown.longest);
    }
    const med = (xs) => pct(xs, 50);
    const long = (xs) => ms(med(xs));
    const ratio = (x, base) => (base > 0 ? `${(x / base).toFixed(2)}×` : '-');
    console.log(`map moves of ${SIZE} bytes, ${rounds} rounds, medians (longest main-thread stall in brackets)`);
    console.log(`  ensureMap (ticket)      ${ms(med(figures.ensure))} [${long(figures.ensureLong)}]  vs plain download ${ms(med(figures.plainDownload))} [${long(figures.plainDownLong)}]  ratio ${ratio(med(figures.ensure), med(figures.plainDownload))}`);
    console.log(`  uploadMap (1 MiB chunks) ${ms(med(figures.upload))} [${long(figures.upLong)}]  vs plain upload ${ms(med(figures.plainUpload))} [${long(figures.plainUpLong)}]  ratio ${ratio(med(figures.upload), med(figures.plainUpload))}`);
  } finally {
    await browser?.close().catch(() => {});
    child.kill('SIGTERM');
    await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await service.stop();
    rmSync(box.dir, { recursive: true, force: true });
  }
}

await main();
