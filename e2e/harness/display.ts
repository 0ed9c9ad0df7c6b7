import { spawn, type ChildProcess } from 'node:child_process';
import { once } from 'node:events';

export interface Display {
  name: string;
  stop(): Promise<void>;
}

async function stopProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await Promise.race([once(child, 'exit'), new Promise((r) => setTimeout(r, 3000))]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

/**
 * Starts Xvfb on a free display (1600×1000 unless `size` says otherwise), optionally with a window
 * manager and a tray host.
 */
export async function startDisplay(
  opts: { wm?: boolean; tray?: boolean; size?: { width: number; height: number } } = {},
): Promise<Display> {
  const { width, height } = opts.size ?? { width: 1600, height: 1000 };
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const number = await new Promise<string>((resolve, reject) => {
    let text = '';
    xvfb.stdout!.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  const name = `:${number}`;
  const helpers: ChildProcess[] = [];
  const env = { ...process.env, DISPLAY: name };
  if (opts.wm) {
    helpers.push(spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' }));
  }
  if (opts.tray) {
    helpers.push(
      spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request'], {
        env,
        stdio: 'ignore',
      }),
    );
  }
  // Give the window manager and tray host a moment to claim their selections.
  if (helpers.length) await new Promise((r) => setTimeout(r, 700));
  return {
    name,
    async stop() {
      for (const helper of helpers) await stopProcess(helper);
      await stopProcess(xvfb);
    },
  };
}

export { stopProcess };
