#!/usr/bin/env bash
# The game files digest (kest_files_digest) of a 600 MB stand-in retail folder: the first answer,
# which reads every archive, and the cached second one, against sha256sum of the same files.
set -euo pipefail
cd "$(dirname "$0")/../.."
export KEST_ROOT=$PWD
exec xvfb-run -a -s "-screen 0 1600x1000x24" node --input-type=module - <<'EOF'
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, closeSync, mkdirSync, mkdtempSync, openSync, rmSync, utimesSync, writeSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = process.env.KEST_ROOT;
const require = createRequire(path.join(root, 'e2e/package.json'));
const { chromium } = require('playwright-core');
const launcherPath = process.env.KEST_LAUNCHER ?? path.join(process.env.KEST_BUILD ?? path.join(root, 'build'), 'host/kestrel-launcher');
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const cachedPerRound = 5;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const spread = (xs) => `${sorted(xs)[0].toFixed(1)}–${sorted(xs).at(-1).toFixed(1)}`;

// The retail folder's files the digest reads, at about their real sizes (600 MB in all), and two
// it must skip (the game's executable and a movie archive).
const MB = 1024 * 1024;
const FILES = [
  ['ra2.mix', 281 * MB], ['ra2md.mix', 120 * MB], ['language.mix', 53 * MB], ['langmd.mix', 100 * MB],
  ['expandmd01.mix', 30 * MB], ['ecachemd.mix', 8 * MB], ['elocal01.mix', 6 * MB],
  ['rulesmd.ini', 640 * 1024], ['artmd.ini', 360 * 1024], ['aimd.ini', 240 * 1024], ['mpmodesmd.ini', 8 * 1024],
];
const SKIPPED = [['gamemd.exe', 5 * MB], ['movmd03.mix', 40 * MB]];

const port = await new Promise((resolve) => {
  const s = createServer();
  s.listen(0, '127.0.0.1', () => {
    const { port: p } = s.address();
    s.close(() => resolve(p));
  });
});
const dir = mkdtempSync(path.join(tmpdir(), 'kest-bench-files-'));
const sub = (n, mode) => {
  const p = path.join(dir, n);
  mkdirSync(p, { recursive: true });
  if (mode) chmodSync(p, mode);
  return p;
};
const game = sub('home/Games/Yuri');
let total = 0;
for (const [name, size] of [...FILES, ...SKIPPED]) {
  const fd = openSync(path.join(game, name), 'w');
  for (let left = size; left > 0; left -= 16 * MB) writeSync(fd, randomBytes(Math.min(16 * MB, left)));
  closeSync(fd);
  if (FILES.some(([n]) => n === name)) total += size;
}
const gamePaths = FILES.map(([n]) => path.join(game, n));

const child = spawn(launcherPath, [], {
  env: {
    PATH: process.env.PATH, DISPLAY: process.env.DISPLAY, XAUTHORITY: process.env.XAUTHORITY ?? '',
    LANG: 'C.UTF-8', HOME: sub('home'), XDG_CONFIG_HOME: sub('config'), XDG_DATA_HOME: sub('data'),
    XDG_CACHE_HOME: sub('cache'), XDG_RUNTIME_DIR: sub('runtime', 0o700), TMPDIR: sub('tmp'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...(process.env.KEST_PAGE_DIR ? { KEST_PAGE_DIR: process.env.KEST_PAGE_DIR } : {}),
  },
  stdio: 'ignore',
});

try {
  let browser;
  for (let i = 0; i < 200 && !browser; i++) {
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true }).catch(() => undefined);
    if (!browser) await sleep(100);
  }
  let page;
  for (let i = 0; i < 200 && !page; i++) {
    page = browser.contexts()[0]?.pages()[0];
    if (!page) await sleep(100);
  }
  await page.waitForFunction(() => document.readyState === 'complete' && window.kestrelHost);
  const accepted = await page.evaluate((p) => window.kestrelHost.invoke('kest_set_retail', { path: p }), game);
  if (!accepted) throw new Error('the stand-in folder was refused');

  // One answer, timed in the page, with the page's own timer showing whether its loop stalled.
  const digestOnce = () =>
    page.evaluate(async () => {
      let worstGap = 0;
      let tick = performance.now();
      const timer = setInterval(() => {
        const now = performance.now();
        worstGap = Math.max(worstGap, now - tick);
        tick = now;
      }, 5);
      const start = performance.now();
      const answer = await window.kestrelHost.invoke('kest_files_digest');
      const ms = performance.now() - start;
      clearInterval(timer);
      return { ms, worstGap, answer };
    });

  const first = [];
  const cached = [];
  const floor = [];
  let answer;
  for (let r = 0; r < rounds; r++) {
    // A new modification time on every file: the host's cache no longer holds them, as after a
    // patch; the system's page cache still does, for the floor too.
    const at = new Date(Date.now() + (r + 1) * 1000);
    for (const p of gamePaths) utimesSync(p, at, at);
    const f = await digestOnce();
    first.push(f);
    answer = f.answer;
    for (let c = 0; c < cachedPerRound; c++) {
      const again = await digestOnce();
      if (again.answer.sha256 !== f.answer.sha256) throw new Error('the cached answer differs');
      cached.push(again);
    }
    const t = performance.now();
    execFileSync('sha256sum', gamePaths, { stdio: 'ignore' });
    floor.push(performance.now() - t);
  }
  if (answer.files !== FILES.length || answer.bytes !== total) {
    throw new Error(`digest counted ${answer.files} files / ${answer.bytes} bytes, expected ${FILES.length} / ${total}`);
  }
  const ms = (xs) => xs.map((x) => x.ms);
  const fm = median(ms(first));
  const sm = median(floor);
  console.log(`game files digest of ${(total / MB).toFixed(0)} MB in ${FILES.length} files (2 others skipped), ${rounds} rounds:`);
  console.log(`  first answer: median ${fm.toFixed(0)} ms (spread ${spread(ms(first))}); sha256sum of the same files ${sm.toFixed(0)} ms (spread ${spread(floor)}); ratio ${(fm / sm).toFixed(2)}`);
  console.log(`  cached answer: median ${median(ms(cached)).toFixed(1)} ms (spread ${spread(ms(cached))}, ${cached.length} answers)`);
  console.log(`  worst page timer gap: ${Math.round(Math.max(...first.map((x) => x.worstGap)))} ms while computing, ${Math.round(Math.max(...cached.map((x) => x.worstGap)))} ms while cached`);
  await browser.close().catch(() => {});
} finally {
  child.kill('SIGTERM');
  await sleep(500);
  if (child.exitCode === null) child.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
}
EOF
