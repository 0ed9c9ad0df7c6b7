// What the benches share: starting a child that prints "listening on <url>", guests,
// percentiles and memory readings, and a launcher driven over CDP.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const SERVER_KEY = 'kestrel-dev-01';
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The p-th percentile of `xs` (NaN when empty). */
export const pct = (xs, p) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
export const ms = (x) => (Number.isNaN(x) ? '-' : x < 10 ? `${x.toFixed(1)} ms` : `${Math.round(x)} ms`);

/** Resident memory of a process in MiB. */
export function rssOf(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

/** Proportional memory (shared pages split among their users) of a process in MiB; NaN if unreadable. */
export function pssOf(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) / 1024 : NaN;
  } catch {
    return NaN;
  }
}

/** CPU time a process has used so far (user + system, all its threads), in seconds. */
export function cpuOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100; // utime, stime in clock ticks (USER_HZ, 100 on Linux)
}

/** A process and all its descendants (pids), read from /proc. */
export function treeOf(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // The parent is the second field after the command, which may hold spaces and parentheses.
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(Number(pid));
  return out;
}

/** Starts a child and waits for "listening on <url>" in its output. */
export async function start(command, args, timeoutMs = 30_000) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not start: ${out}`)), timeoutMs);
    const onData = (c) => {
      out += c.toString();
      const m = /listening on (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code) => reject(new Error(`${command} exited with ${code}: ${out}`)));
  });
  return {
    url,
    pid: child.pid,
    rssMb: () => rssOf(child.pid),
    async stop() {
      child.removeAllListeners('exit');
      child.kill('SIGTERM');
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

/** Signs a new device in as a guest; answers its token and user id. */
export async function guest(url, device) {
  const res = await fetch(`${url}/v2/account/authenticate/device?create=true&`, {
    method: 'POST',
    headers: { Authorization: 'Basic ' + Buffer.from(SERVER_KEY + ':').toString('base64'), 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: device }),
  });
  if (!res.ok) throw new Error(`device sign-in: ${res.status} ${await res.text()}`);
  const token = (await res.json()).token;
  const uid = JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString()).uid;
  return { token, uid };
}

/**
 * A launcher in a home folder of its own, its page reached over CDP once the bridge is up.
 * `prepare(sub)` makes what must exist before it starts (e.g. a game folder). The caller stops it.
 */
export async function launcherOverCdp(root, prefix, prepare = () => undefined) {
  const { chromium } = createRequire(path.join(root, 'e2e/package.json'))('playwright-core');
  const launcherPath = process.env.KEST_LAUNCHER ?? path.join(process.env.KEST_BUILD ?? path.join(root, 'build'), 'host/kestrel-launcher');
  const port = await new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port: p } = s.address();
      s.close(() => resolve(p));
    });
  });
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  const sub = (n, mode) => {
    const p = path.join(dir, n);
    mkdirSync(p, { recursive: true });
    if (mode) chmodSync(p, mode);
    return p;
  };
  const prepared = await prepare(sub);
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
  const stop = async () => {
    child.kill('SIGTERM');
    await sleep(500);
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    let browser;
    for (let i = 0; i < 200 && !browser; i++) {
      browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true }).catch(() => undefined);
      if (!browser) await sleep(100);
    }
    if (!browser) throw new Error('the launcher never opened its debugging port');
    let page;
    for (let i = 0; i < 200 && !page; i++) {
      page = browser.contexts()[0]?.pages()[0];
      if (!page) await sleep(100);
    }
    if (!page) throw new Error('the launcher never showed its page');
    await page.waitForFunction(() => document.readyState === 'complete' && window.kestrelHost);
    return { page, dir, sub, prepared, stop };
  } catch (err) {
    await stop();
    throw err;
  }
}

