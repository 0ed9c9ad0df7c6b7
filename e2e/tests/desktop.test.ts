import { chmodSync, existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, launcherPath, visibleMainWindows, waitFor } from '../harness/launcher';

// Start at login, opening web pages, notifications and attention, through the real launcher.
let display: Display;
let sandbox: Sandbox;
let launcher: Launcher;
let opened: string;

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  sandbox = new Sandbox();
  // The system's URL handler, replaced by one that writes down what it was given.
  const bin = path.join(sandbox.root, 'bin');
  mkdirSync(bin);
  opened = path.join(sandbox.root, 'opened');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nfor a in "$@"; do echo "$a" >> "${opened}"; done\n`);
  chmodSync(path.join(bin, 'xdg-open'), 0o755);
  launcher = await Launcher.start(sandbox, display, {
    env: {
      PATH: `${bin}:${process.env.PATH}`,
      // A session bus that is not there: notifications fail with a message.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(sandbox.root, 'no-bus')}`,
    },
  });
});

afterAll(async () => {
  await launcher?.stop();
  await display?.stop();
  sandbox?.remove();
});

describe('start at login', () => {
  it('adds, keeps and removes the autostart entry', async () => {
    const entry = path.join(sandbox.config, 'autostart', 'com.kestrel.launcher.desktop');
    expect(await launcher.invoke('kest_autostart')).toEqual({ value: false });
    expect(await launcher.invoke('kest_autostart', { enabled: true })).toEqual({ value: true });
    expect(await launcher.invoke('kest_autostart', { enabled: true })).toEqual({ value: true });
    const text = readFileSync(entry, 'utf8');
    expect(text).toContain(`\nExec="${realpathSync(launcherPath)}" --hidden\n`);
    expect(text.startsWith('[Desktop Entry]\n')).toBe(true);
    expect(await launcher.invoke('kest_autostart', { enabled: null })).toEqual({ value: true });
    expect(await launcher.invoke('kest_autostart', {})).toEqual({ value: true });
    expect(await launcher.invoke('kest_autostart', { enabled: false })).toEqual({ value: false });
    expect(existsSync(entry)).toBe(false);
    expect(await launcher.invoke('kest_autostart')).toEqual({ value: false });
  });
});

describe('opening web pages', () => {
  it.each(['HTTP://x', 'Https://x', 'file:///etc/passwd', 'javascript:alert(1)', ' http://x', 'mailto:a@b', ''])(
    'refuses %j',
    async (url) => {
      expect(await launcher.invoke('kest_open_url', { url })).toEqual({ error: 'not a web address' });
    },
  );

  it('hands http and https addresses to the system as one argument', async () => {
    expect(await launcher.invoke('kest_open_url', { url: 'https://example.test/a b?q="1" --x' })).toEqual({ value: null });
    expect(await launcher.invoke('kest_open_url', { url: 'http://' })).toEqual({ value: null });
    const lines = await waitFor('the handler', () => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').filter(Boolean).length >= 2 && readFileSync(opened, 'utf8').split('\n').filter(Boolean));
    expect(lines[0]).toBe('https://example.test/a%20b?q=%221%22%20--x');
    expect(lines[1]).toMatch(/^http:/);
    expect(lines).toHaveLength(2);
  });
});

describe('opening the log folder', () => {
  it('creates the log folder and hands it to the system', async () => {
    const logs = path.join(sandbox.data, 'com.kestrel.launcher', 'logs');
    // The webview's log made it at start; gone, it is made again.
    rmSync(logs, { recursive: true, force: true });
    expect(await launcher.invoke('kest_open_logs')).toEqual({ value: null });
    const line = await waitFor('the handler', () =>
      existsSync(opened) && readFileSync(opened, 'utf8').split('\n').find((l) => l.endsWith('/logs')),
    );
    expect(line).toBe(`file://${logs}`);
    expect(existsSync(logs)).toBe(true);
  });
});

describe('notifications and attention', () => {
  it('reports a missing notification service as an error and keeps running', async () => {
    const answer = await launcher.invoke('kest_notify', { title: 'Match found', body: 'Accept' });
    expect(answer.error).toBeTruthy();
    expect(launcher.running).toBe(true);
  });

  it('brings a hidden window back only for urgent attention', async () => {
    await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
    expect(await launcher.invoke('kest_hide')).toEqual({ value: null });
    await waitFor('the window to hide', async () => (await visibleMainWindows(display)).length === 0);
    expect(await launcher.invoke('kest_attention', { urgent: false })).toEqual({ value: null });
    await new Promise((r) => setTimeout(r, 500));
    expect(await visibleMainWindows(display)).toEqual([]);
    expect(await launcher.invoke('kest_attention', { urgent: true })).toEqual({ value: null });
    await waitFor('the window to show', async () => (await visibleMainWindows(display)).length === 1);
  });
});
