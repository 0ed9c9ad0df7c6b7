import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { launcherForFile } from '../harness/file-launcher';
import { waitFor } from '../harness/launcher';

// The terminal shows only the launcher's own lines; the webview's chatter goes to a log file.
const file = launcherForFile();

describe('a quiet start', () => {
  it("keeps Qt's and Chromium's chatter out of the terminal and in logs/webview.log", async () => {
    await waitFor('the page', async () => new URL(file.launcher.page!.url()).pathname === '/login');
    const log = path.join(file.sandbox.data, 'com.kestrel.launcher', 'logs', 'webview.log');
    const chatter = await waitFor('the webview log', () => {
      const text = readFileSync(log, 'utf8');
      return text.includes('Init Parameters') && text;
    });
    expect(chatter).toContain('Sandboxing disabled by user.');
    for (const noise of ['Sandboxing disabled', 'GL Type', 'Init Parameters', 'ERROR:']) {
      expect(file.launcher.output).not.toContain(noise);
    }
    // The launcher's own line (no tray host on this display) still reaches the terminal.
    expect(file.launcher.output).toContain('kestrel: no system tray available');
  });

  it('renders in software where the machine has no GPU', () => {
    const log = readFileSync(path.join(file.sandbox.data, 'com.kestrel.launcher', 'logs', 'webview.log'), 'utf8');
    expect(log).toMatch(/^\s*\*\s+disable-gpu\b/m);
  });
});
