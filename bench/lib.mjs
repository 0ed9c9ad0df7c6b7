// What the service benches share: starting a child that prints "listening on <url>", guests,
// percentiles and memory readings.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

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
