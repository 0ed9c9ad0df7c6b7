import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { repoRoot, waitFor } from './launcher';
import { stopProcess } from './display';
import { nakamaPort, onNakama, servicePort } from './ports';

const run = promisify(execFile);

/** The game service a test talks to, whichever host runs it. */
export interface GameService {
  /** Where launchers and the test reach it: http://127.0.0.1:PORT. */
  readonly base: string;
  output: string;
  start(): Promise<void>;
  stop(): Promise<void>;
}

export interface ServiceOptions {
  /** NAME=PORT entries; launchers talk to the first port of this worker (ports.ts). */
  nodes?: string[];
  /** A database file, so accounts and token keys outlive a restart; in memory without one. */
  db?: string;
  linked?: boolean;
  /** The service's configuration file (service.json), written for this run. */
  config?: Record<string, unknown>;
}

/** The local game service, started and stopped by a test. */
export class LocalService implements GameService {
  private child: ChildProcess | null = null;
  private folder = '';
  output = '';

  constructor(private readonly opts: ServiceOptions = {}) {}

  get nodes(): string[] {
    return this.opts.nodes ?? [`local=${servicePort()}`];
  }

  get ports(): number[] {
    return this.nodes.map((n) => Number(n.split('=')[1]));
  }

  get base(): string {
    return `http://127.0.0.1:${this.ports[0]}`;
  }

  async start(): Promise<void> {
    // Launchers of a Nakama run are pointed at the stack's port, where this service is not.
    if (onNakama) throw new Error('this file runs against the Node service only; unset KEST_E2E_TARGET');
    // Another service on the port would answer in place of ours and the test would prove nothing.
    for (const port of this.ports) {
      const busy = await fetch(`http://127.0.0.1:${port}/healthcheck`).then(
        () => true,
        () => false,
      );
      if (busy) throw new Error(`something already answers on 127.0.0.1:${port}; stop it first`);
    }
    const args = this.opts.db ? ['--db', this.opts.db] : ['--memory'];
    for (const n of this.nodes) args.push('--node', n);
    if (this.opts.linked) args.push('--linked');
    if (this.opts.config) {
      this.folder = mkdtempSync(path.join(tmpdir(), 'kest-service-'));
      const file = path.join(this.folder, 'service.json');
      writeFileSync(file, JSON.stringify(this.opts.config));
      args.push('--config', file);
    }
    const child = spawn(path.join(repoRoot, 'service/bin/kestrel-service'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout?.on('data', (d: Buffer) => (this.output += d.toString()));
    child.stderr?.on('data', (d: Buffer) => (this.output += d.toString()));
    this.child = child;
    for (const port of this.ports) {
      await waitFor(`the service on ${port}`, async () => {
        if (child.exitCode !== null) throw new Error(`service exited:\n${this.output}`);
        return (await fetch(`http://127.0.0.1:${port}/healthcheck`)).ok;
      });
    }
  }

  async stop(): Promise<void> {
    const child = this.child;
    this.child = null;
    if (child) await stopProcess(child);
    if (this.folder) rmSync(this.folder, { recursive: true, force: true });
    this.folder = '';
  }
}

/**
 * A Nakama stack of this worker's own (scripts/nakama.sh: PostgreSQL, Nakama 3.32.0 with the built
 * module, nginx on nakamaPort()), made afresh for the file and stopped after it. Its data folder
 * stays until the next start, for the logs (run/nakama.log).
 */
export class NakamaStack implements GameService {
  readonly port = nakamaPort();
  readonly data = path.join(repoRoot, `build/nakama-e2e-${this.port}`);
  output = '';

  /** `env`: module settings of the stack (runtime.env), e.g. KEST_STARTER_POOL=0. */
  constructor(private readonly env: Record<string, string> = {}) {}

  get base(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  private async script(command: 'up' | 'down' | 'wipe'): Promise<void> {
    const env = {
      ...process.env,
      NAKAMA_PORT: String(this.port),
      NAKAMA_DATA: this.data,
      // The module's own timers, as the Node service runs with its defaults.
      NAKAMA_ENV: Object.entries(this.env)
        .map(([k, v]) => `${k}=${v}`)
        .join(' '),
    };
    try {
      const { stdout, stderr } = await run(path.join(repoRoot, 'scripts/nakama.sh'), [command], { env, timeout: 180_000 });
      this.output += stdout + stderr;
    } catch (e) {
      const err = e as { stdout?: string; stderr?: string };
      this.output += (err.stdout ?? '') + (err.stderr ?? '');
      throw new Error(`scripts/nakama.sh ${command} failed:\n${this.output}${this.log()}`);
    }
  }

  /** The end of Nakama's own log, for a failure's message. */
  log(lines = 40): string {
    const file = path.join(this.data, 'run/nakama.log');
    if (!existsSync(file)) return '';
    return `\n--- ${file}\n` + readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  }

  async start(): Promise<void> {
    if (!existsSync(path.join(repoRoot, 'service/dist/module/kestrel.js'))) {
      throw new Error('the server module is not built (make build-service)');
    }
    // A stack left running by an interrupted run is stopped first; then a clean database.
    await this.script('down');
    await this.script('wipe');
    await this.script('up');
  }

  async stop(): Promise<void> {
    await this.script('down');
  }
}

/**
 * The service of a file that runs on either host (KEST_E2E_TARGET=nakama picks the stack). `db`
 * applies to the Node service only (a stack is fresh for each file anyway); `env` sets the
 * module's settings on both (KEST_STARTER_POOL=0: no official map but the test's own).
 */
export function gameService(opts: { db?: string; env?: Record<string, string> } = {}): GameService {
  if (onNakama) return new NakamaStack(opts.env);
  return new LocalService({ db: opts.db, config: opts.env ? { env: opts.env } : undefined });
}

/** The runtime http key of dev and test services: operator calls, server to server. */
const HTTP_KEY = 'kestrel-http-dev-01';

/** Calls a module RPC as an operator does on either host (http key, raw JSON in and out). */
export async function operatorRpc(service: GameService, id: string, body: object): Promise<Record<string, unknown>> {
  const res = await fetch(`${service.base}/v2/rpc/${encodeURIComponent(id)}?http_key=${HTTP_KEY}&unwrap`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`operator call ${id}: ${res.status} ${text}`);
  return text ? (JSON.parse(text) as Record<string, unknown>) : {};
}
