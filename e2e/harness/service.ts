import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { repoRoot, waitFor } from './launcher';
import { stopProcess } from './display';
import { servicePort } from './ports';

export interface ServiceOptions {
  /** NAME=PORT entries; launchers talk to the first port of this worker (ports.ts). */
  nodes?: string[];
  /** A database file, so accounts and token keys outlive a restart; in memory without one. */
  db?: string;
  linked?: boolean;
  /**
   * Map records of the official pool (ranked rooms seat only on those). Only an operator writes
   * them, so such a service runs from the built modules with the records stored before it listens.
   */
  officialMaps?: Record<string, unknown>[];
  /** The service's configuration file (service.json), written for this run. */
  config?: Record<string, unknown>;
}

const SEEDED = `
const [entry, nodes, maps, db, linked] = JSON.parse(process.argv[1]);
const { startService } = await import(entry);
const service = await startService({ db, nodes, linked, log: (line) => console.log(line) });
service.groups[0].runtime.nk(nodes[0].name).storageWrite(maps.map((value) => ({ collection: 'maps',
  key: value.sha256, userId: '00000000-0000-0000-0000-000000000000', value })));
process.on('SIGTERM', () => service.close().then(() => process.exit(0)));
`;

/** The local game service, started and stopped by a test. */
export class LocalService {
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
    if (this.opts.config) {
      this.folder = mkdtempSync(path.join(tmpdir(), 'kest-service-'));
      const file = path.join(this.folder, 'service.json');
      writeFileSync(file, JSON.stringify(this.opts.config));
      args.push('--config', file);
    }
    const maps = this.opts.officialMaps;
    if (maps && this.opts.config) throw new Error('a seeded service takes no configuration file');
    const child = maps
      ? spawn(
          process.execPath,
          [
            '--input-type=module',
            '-e',
            SEEDED,
            JSON.stringify([
              pathToFileURL(path.join(repoRoot, 'service/dist/src/service.js')).href,
              this.nodes.map((n) => ({ name: n.split('=')[0], port: Number(n.split('=')[1]) })),
              maps,
              this.opts.db ?? null,
              this.opts.linked === true,
            ]),
          ],
          { stdio: ['ignore', 'pipe', 'pipe'] },
        )
      : spawn(path.join(repoRoot, 'service/bin/kestrel-service'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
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
