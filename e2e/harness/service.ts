import { spawn, type ChildProcess } from 'node:child_process';
import path from 'node:path';
import { repoRoot, waitFor } from './launcher';
import { stopProcess } from './display';
import { servicePort } from './ports';

export interface ServiceOptions {
  /** NAME=PORT entries; launchers talk to the first port of this worker (ports.ts). */
  nodes?: string[];
  /** A database file, so accounts and token keys outlive a restart; in memory without one. */
  db?: string;
  linked?: boolean;
}

/** The local game service, started and stopped by a test. */
export class LocalService {
  private child: ChildProcess | null = null;
  output = '';

  constructor(private readonly opts: ServiceOptions = {}) {}

  get nodes(): string[] {
    return this.opts.nodes ?? [`local=${servicePort()}`];
  }

  get ports(): number[] {
    return this.nodes.map((n) => Number(n.split('=')[1]));
  }

  async start(): Promise<void> {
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
    const child = spawn(path.join(repoRoot, 'service/bin/kestrel-service'), args, {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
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
  }
}
