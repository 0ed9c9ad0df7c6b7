#!/usr/bin/env bash
# The game files digest (kest_files_digest) of a 600 MB stand-in retail folder: the first answer,
# which reads every archive, and the cached second one, against sha256sum of the same files.
set -euo pipefail
cd "$(dirname "$0")/../.."
export KEST_ROOT=$PWD
exec xvfb-run -a -s "-screen 0 1600x1000x24" node --input-type=module - <<'EOF'
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { closeSync, openSync, utimesSync, writeSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = process.env.KEST_ROOT;
const { launcherOverCdp } = await import(pathToFileURL(path.join(root, 'bench/lib.mjs')).href);
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const cachedPerRound = 5;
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

let total = 0;
const { page, dir, prepared: game, stop } = await launcherOverCdp(root, 'kest-bench-files-', (sub) => {
  const g = sub('home/Games/Yuri');
  for (const [name, size] of [...FILES, ...SKIPPED]) {
    const fd = openSync(path.join(g, name), 'w');
    for (let left = size; left > 0; left -= 16 * MB) writeSync(fd, randomBytes(Math.min(16 * MB, left)));
    closeSync(fd);
    if (FILES.some(([n]) => n === name)) total += size;
  }
  return g;
});
const gamePaths = FILES.map(([n]) => path.join(game, n));

try {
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
  await stop();
}
EOF
