import { execFile } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { describe, expect, it } from 'vitest';
import { launcherForFile } from '../harness/file-launcher';
import { waitFor } from '../harness/launcher';

// kest_save_file through the real save dialog, driven by xdotool.
const run = promisify(execFile);
const file = launcherForFile();

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: file.display.name } });
  return stdout.trim();
}

async function saveDialog(): Promise<string> {
  return waitFor('the save dialog', async () => {
    try {
      return (await xdotool('search', '--onlyvisible', '--name', 'Save')).split('\n')[0];
    } catch {
      return undefined;
    }
  });
}

function startSave(name: string, text: string): Promise<unknown> {
  return file.launcher.page!.evaluate(
    async ([n, t]) => {
      try {
        return { value: await window.kestrelHost!.invoke('kest_save_file', { name: n, bytes: new TextEncoder().encode(t) }) };
      } catch (e) {
        return { error: String(e) };
      }
    },
    [name, text] as const,
  );
}

describe('kest_save_file', () => {
  it('writes the bytes where the user chose and answers true', async () => {
    const target = path.join(file.sandbox.home, 'kestrel-0a1b.json');
    const answer = startSave('../../kestrel-0a1b.json', '{"replay":1}');
    await xdotool('windowfocus', '--sync', await saveDialog());
    // Keys go to the focused field; the dialog may swap its inner windows while the path is typed.
    await xdotool('key', 'ctrl+a');
    await xdotool('type', target);
    await xdotool('windowfocus', '--sync', await saveDialog());
    await xdotool('key', 'Return');
    expect(await answer).toEqual({ value: true });
    expect(readFileSync(target, 'utf8')).toBe('{"replay":1}');
  });

  it('answers false when the user cancels', async () => {
    const answer = startSave('kestrel-ffff.json', '{}');
    await xdotool('windowfocus', '--sync', await saveDialog());
    await xdotool('key', 'Escape');
    expect(await answer).toEqual({ value: false });
    expect(existsSync(path.join(file.sandbox.home, 'kestrel-ffff.json'))).toBe(false);
  });
});
