import { afterAll, beforeAll } from 'vitest';
import { startDisplay, type Display } from './display';
import { Launcher, Sandbox, type LaunchOptions } from './launcher';

export interface FileLauncher {
  display: Display;
  sandbox: Sandbox;
  launcher: Launcher;
}

/** One display, sandbox and launcher shared by every test of a file, stopped after the last. */
export function launcherForFile(opts: LaunchOptions = {}): FileLauncher {
  const file = {} as FileLauncher;
  beforeAll(async () => {
    file.display = await startDisplay();
    file.sandbox = new Sandbox();
    file.launcher = await Launcher.start(file.sandbox, file.display, opts);
  });
  afterAll(async () => {
    await file.launcher?.stop();
    await file.display?.stop();
    file.sandbox?.remove();
  });
  return file;
}
