import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import type { Launcher as LauncherProcess, Sandbox as SandboxFolder } from '../harness/launcher';

// The self-update against a release server on loopback, signed with the key made for tests. The
// launcher runs from a copy in a temporary folder, since a successful install replaces it.
const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
// The launcher the run was told to use (KEST_LAUNCHER, as the harness takes it), else this build's.
const built = process.env.KEST_LAUNCHER ? path.dirname(process.env.KEST_LAUNCHER) : path.join(repo, 'build/host');
const keys = path.join(repo, 'host/shell/fixtures/update');
const installDir = mkdtempSync(path.join(tmpdir(), 'kest-update-'));
for (const name of ['kestrel-launcher', 'kestrel', 'build-info.txt']) {
  if (existsSync(path.join(built, name))) copyFileSync(path.join(built, name), path.join(installDir, name));
}
const program = path.join(installDir, 'kestrel-launcher');
process.env.KEST_LAUNCHER = program;
const { Launcher, Sandbox, waitFor } = await import('../harness/launcher');

interface Release {
  manifest: unknown;
  payload: Buffer;
  withLength: boolean;
}

let display: Display;
let sandbox: SandboxFolder;
let launcher: LauncherProcess;
let server: Server;
let base = '';
let release: Release;

function sign(payload: Buffer, form: 'text' | 'base64'): string {
  const file = path.join(installDir, 'payload');
  writeFileSync(file, payload);
  execFileSync('minisign', ['-S', '-s', path.join(keys, 'test.key'), '-m', file, '-x', `${file}.minisig`, '-t', 'kestrel test release']);
  const text = readFileSync(`${file}.minisig`, 'utf8');
  return form === 'text' ? text : Buffer.from(text).toString('base64');
}

function manifest(version: string, signature: string): unknown {
  return {
    version,
    notes: 'test release',
    pub_date: '2026-12-15T00:00:00Z',
    platforms: { 'linux-x86_64': { url: `${base}/download/${version}`, signature } },
  };
}

// The new program: records how it was started, so the test sees the restart.
function newProgram(tag: string): Buffer {
  const script = `#!/bin/sh\necho "${tag} args=[$*] after=$KEST_RESTART_AFTER" > "$TMPDIR/restarted"\n`;
  return Buffer.concat([Buffer.from(script), Buffer.from(`# ${'x'.repeat(1000)}\n`.repeat(300))]);
}

async function progress(): Promise<{ got: number; total: number | null }[]> {
  return launcher.page!.evaluate(() => (window as unknown as { __progress: { got: number; total: number | null }[] }).__progress.splice(0));
}

beforeAll(async () => {
  server = createServer((req, res) => {
    if (req.url === '/latest.json') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(release.manifest));
      return;
    }
    if (req.url?.startsWith('/download/')) {
      const body = release.payload;
      if (release.withLength) res.setHeader('Content-Length', body.length);
      // Several pieces with pauses, so the download arrives in more than one chunk.
      let at = 0;
      const next = () => {
        if (at >= body.length) return void res.end();
        res.write(body.subarray(at, at + 65536));
        at += 65536;
        setTimeout(next, 20);
      };
      next();
      return;
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;

  display = await startDisplay();
  sandbox = new Sandbox();
  launcher = await Launcher.start(sandbox, display, { env: { KEST_UPDATE_ENDPOINT: `${base}/latest.json` } });
  await launcher.page!.evaluate(async () => {
    const w = window as unknown as { __progress: unknown[]; __exits: unknown[] };
    w.__progress = [];
    w.__exits = [];
    await window.kestrelHost!.listen('kest://update-progress', (p) => w.__progress.push(p));
    await window.kestrelHost!.listen('kest://exit', (code) => w.__exits.push(code));
  });
});

afterAll(async () => {
  await launcher?.stop();
  await display?.stop();
  server?.close();
  sandbox?.remove();
  rmSync(installDir, { recursive: true, force: true });
});

describe('self-update', () => {
  it.each(['0.1.4', '0.1.3', 'v0.0.9'])('answers null for release %s and downloads nothing', async (version) => {
    const payload = newProgram('never');
    release = { manifest: manifest(version, sign(payload, 'base64')), payload, withLength: true };
    expect(await launcher.invoke('kest_update_fetch')).toEqual({ value: null });
    expect(await progress()).toEqual([]);
  });

  it('fails on an unreadable manifest or a missing download', async () => {
    release = { manifest: { version: '0.1.5' }, payload: Buffer.alloc(0), withLength: true };
    expect((await launcher.invoke('kest_update_fetch')).error).toContain('platforms');
    const payload = newProgram('never');
    release = { manifest: { ...(manifest('0.1.5', sign(payload, 'text')) as object), platforms: { 'linux-x86_64': { url: `${base}/gone`, signature: 'x' } } }, payload, withLength: true };
    expect((await launcher.invoke('kest_update_fetch')).error).toMatch(/not found/i);
  });

  it('refuses a tampered download and holds nothing', async () => {
    const payload = newProgram('tampered');
    const signature = sign(payload, 'base64');
    const changed = Buffer.from(payload);
    changed[20] ^= 1;
    release = { manifest: manifest('0.1.5', signature), payload: changed, withLength: true };
    const answer = await launcher.invoke('kest_update_fetch');
    expect(answer.error).toContain('signature does not match');
    await progress();
    expect(await launcher.invoke('kest_update_install')).toEqual({ error: 'no update downloaded' });
    expect(readFileSync(program).equals(readFileSync(path.join(built, 'kestrel-launcher')))).toBe(true);
  });

  it('downloads with a length, one progress event per chunk', async () => {
    const payload = newProgram('v0.1.5');
    release = { manifest: manifest('0.1.5', sign(payload, 'base64')), payload, withLength: true };
    expect(await launcher.invoke('kest_update_fetch')).toEqual({ value: '0.1.5' });
    const events = await progress();
    expect(events.length).toBeGreaterThan(1);
    expect(events.every((e) => e.total === payload.length)).toBe(true);
    expect(events.every((e, i) => i === 0 || e.got > events[i - 1].got)).toBe(true);
    expect(events[events.length - 1].got).toBe(payload.length);
  });

  it('downloads without a length: total stays null', async () => {
    const payload = newProgram('v0.1.6');
    release = { manifest: manifest('0.1.6', sign(payload, 'text')), payload, withLength: false };
    expect(await launcher.invoke('kest_update_fetch')).toEqual({ value: '0.1.6' });
    const events = await progress();
    expect(events.length).toBeGreaterThan(1);
    expect(events.every((e) => e.total === null)).toBe(true);
    expect(events[events.length - 1].got).toBe(payload.length);
  });

  it('refuses to install while a game runs', async () => {
    const game = path.join(sandbox.home, 'Games', 'Yuri');
    execFileSync('mkdir', ['-p', game]);
    writeFileSync(path.join(game, 'RA2MD.MIX'), '');
    expect(await launcher.invoke('kest_set_retail', { path: game })).toEqual({ value: true });
    expect(await launcher.invoke('kest_play')).toEqual({ value: null });
    expect(await launcher.invoke('kest_update_install')).toEqual({ error: 'a game is running' });
    expect(launcher.running).toBe(true);
    expect(readFileSync(program).equals(readFileSync(path.join(built, 'kestrel-launcher')))).toBe(true);
    await launcher.invoke('kest_kill');
    await waitFor('the engine to end', () =>
      launcher.page!.evaluate(() => (window as unknown as { __exits: unknown[] }).__exits.length > 0),
    );
  });

  it('installs the held update over the launcher and restarts it', async () => {
    // The page's call gets no answer: the launcher ends and the new program starts.
    void launcher.invoke('kest_update_install').catch(() => {});
    expect(await launcher.waitForExit()).toEqual({ code: 0, signal: null });
    expect(readFileSync(program).equals(newProgram('v0.1.6'))).toBe(true);
    expect(statSync(program).mode & 0o100).toBe(0o100);
    const marker = path.join(sandbox.tmp, 'restarted');
    const started = await waitFor('the restarted program', () => existsSync(marker) && readFileSync(marker, 'utf8'));
    expect(started).toBe(`v0.1.6 args=[] after=${launcher.child.pid}\n`);
  });
});
