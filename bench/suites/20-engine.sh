#!/usr/bin/env bash
# Engine output reaching the page, and an 8 MiB map from page bytes to a verified ".map" file.
set -euo pipefail
cd "$(dirname "$0")/../.."
export KEST_ROOT=$PWD
exec xvfb-run -a -s "-screen 0 1600x1000x24" node --input-type=module - <<'EOF'
import { createHash, randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = process.env.KEST_ROOT;
const { launcherOverCdp } = await import(pathToFileURL(path.join(root, 'bench/lib.mjs')).href);
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
const floodLines = Number(process.env.BENCH_FLOOD ?? 200000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const { page, dir, prepared: game, stop } = await launcherOverCdp(root, 'kest-bench-engine-', (sub) => {
  const g = sub('home/Games/Yuri');
  writeFileSync(path.join(g, 'RA2MD.MIX'), '');
  return g;
});

try {
  await page.evaluate((p) => window.kestrelHost.invoke('kest_set_retail', { path: p }), game);

  // Output lines: a flood from the engine double, counted in the page; the page's own timer shows
  // how long its event loop was kept busy at worst.
  const flood = [];
  for (let r = 0; r < rounds; r++) {
    flood.push(
      await page.evaluate(async (n) => {
        const spawnIni = `[Settings]\nScenario=x.map\nIsSinglePlayer=Yes\n[EngineDouble]\nDurationMs=0\nFlood=${n}\n`;
        let frames = 0;
        let inOrder = true;
        let last = 0;
        let worstGap = 0;
        let tick = performance.now();
        const timer = setInterval(() => {
          const now = performance.now();
          worstGap = Math.max(worstGap, now - tick);
          tick = now;
        }, 5);
        const done = new Promise((resolve) => {
          window.kestrelHost.listen('kest://exit', () => resolve());
        });
        const stop = await window.kestrelHost.listen('kest://status', (line) => {
          if (!line.startsWith('Frame ')) return;
          frames += 1;
          if (line !== `Frame ${frames} of the flood`) inOrder = false;
          last = performance.now();
        });
        const start = performance.now();
        await window.kestrelHost.invoke('kest_spawn', { spawnIni, scenario: 'x.map', mapSha256: '', gameId: '' });
        await done;
        clearInterval(timer);
        (await stop)();
        return { frames, inOrder, ms: last - start, worstGap };
      }, floodLines),
    );
    await sleep(300);
  }
  const rate = median(flood.map((f) => (f.frames / f.ms) * 1000));
  const lost = flood.reduce((n, f) => n + (floodLines - f.frames), 0);
  console.log(`engine output to the page: ${Math.round(rate)} lines/s (median of ${rounds} floods of ${floodLines}; budget >= 20000)`);
  console.log(`  lines lost: ${lost}, out of order: ${flood.filter((f) => !f.inOrder).length} floods, worst page timer gap ${Math.round(Math.max(...flood.map((f) => f.worstGap)))} ms`);

  // An 8 MiB map: install (base64 over the bridge, SHA-256, ".part", rename) against the bare
  // base64 round trip of the same bytes (kest_echo_bytes).
  const size = 8 * 1024 * 1024;
  const bytes = randomBytes(size);
  const digest = createHash('sha256').update(bytes).digest('hex');
  await page.evaluate((b64) => {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    window.__map = out;
  }, bytes.toString('base64'));
  const timeIn = (name, args) =>
    page.evaluate(
      async ([n, a]) => {
        let worstGap = 0;
        let tick = performance.now();
        const timer = setInterval(() => {
          const now = performance.now();
          worstGap = Math.max(worstGap, now - tick);
          tick = now;
        }, 5);
        const start = performance.now();
        await window.kestrelHost.invoke(n, { ...a, bytes: window.__map });
        const ms = performance.now() - start;
        clearInterval(timer);
        return { ms, worstGap };
      },
      [name, args],
    );
  const install = [];
  const echo = [];
  for (let r = 0; r < rounds; r++) {
    echo.push(await timeIn('kest_echo_bytes', {}));
    install.push(await timeIn('kest_install_map', { sha256: digest }));
  }
  const file = path.join(dir, 'plain.map');
  const plain = [];
  for (let r = 0; r < rounds; r++) {
    const t = performance.now();
    createHash('sha256').update(bytes).digest('hex');
    writeFileSync(file, bytes);
    plain.push(performance.now() - t);
  }
  const mi = median(install.map((x) => x.ms));
  const me = median(echo.map((x) => x.ms));
  console.log(`8 MiB map to a verified .map: ${mi.toFixed(0)} ms; bare base64 round trip ${me.toFixed(0)} ms; ratio ${(mi / me).toFixed(2)} (budget <= 1.5)`);
  console.log(`  SHA-256 + write of the same bytes alone: ${median(plain).toFixed(0)} ms; worst page timer gap during installs ${Math.round(Math.max(...install.map((x) => x.worstGap)))} ms`);
  await browser.close().catch(() => {});
} finally {
  await stop();
}
EOF
