import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, launcherPath, repoRoot, waitFor } from '../harness/launcher';

// The Debian package of this build: what it holds, what it asks for, and that the launcher it
// installs starts from its desktop entry.
const run = promisify(execFile);
const buildDir = path.dirname(path.dirname(launcherPath));
const work = mkdtempSync(path.join(tmpdir(), 'kest-package-'));
const root = path.join(work, 'root');
let deb: string;

function projectVersion(): string {
  const cmake = readFileSync(path.join(repoRoot, 'CMakeLists.txt'), 'utf8');
  const version = /project\(\w+ VERSION (\d+\.\d+\.\d+)/.exec(cmake)?.[1];
  if (!version) throw new Error('no project version in CMakeLists.txt');
  return version;
}

beforeAll(async () => {
  await run('cpack', ['-G', 'DEB', '-B', work], { cwd: buildDir, maxBuffer: 16 << 20 });
  const debs = readdirSync(work).filter((f) => f.endsWith('.deb'));
  expect(debs).toHaveLength(1);
  deb = path.join(work, debs[0]!);
  await run('dpkg-deb', ['-x', deb, root]);
}, 180_000);

afterAll(() => rmSync(work, { recursive: true, force: true }));

describe('the Debian package', () => {
  it('is named and versioned after the project and depends on the Qt packages', async () => {
    const field = async (name: string) => (await run('dpkg-deb', ['-f', deb, name])).stdout.trim();
    expect(path.basename(deb)).toMatch(new RegExp(`^kestrel_${projectVersion()}_\\w+\\.deb$`));
    expect(await field('Package')).toBe('kestrel');
    expect(await field('Version')).toBe(projectVersion());
    const depends = await field('Depends');
    for (const pkg of ['libqt6webenginecore6', 'libqt6webenginewidgets6', 'qt6-qpa-plugins', 'libqt6webenginecore6-bin']) {
      expect(depends).toMatch(new RegExp(`(^|, )${pkg}( |,|$)`));
    }
  });

  it('holds the launcher, the engine double of a dev build, the desktop entry, metadata and icons', () => {
    const lib = path.join(root, 'usr/lib/kestrel');
    expect(statSync(path.join(lib, 'kestrel-launcher')).mode & 0o111).not.toBe(0);
    expect(statSync(path.join(lib, 'kestrel')).mode & 0o111).not.toBe(0);
    expect(readFileSync(path.join(lib, 'build-info.txt'), 'utf8').length).toBeGreaterThan(0);
    expect(readlinkSync(path.join(root, 'usr/bin/kestrel-launcher'))).toBe('../lib/kestrel/kestrel-launcher');
    for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
      const icon = path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/com.kestrel.launcher.png`);
      expect(statSync(icon).size).toBeGreaterThan(0);
    }
    expect(statSync(path.join(root, 'usr/share/icons/hicolor/scalable/apps/com.kestrel.launcher.svg')).size).toBeGreaterThan(0);
    const metainfo = readFileSync(path.join(root, 'usr/share/metainfo/com.kestrel.launcher.metainfo.xml'), 'utf8');
    expect(metainfo).toContain(`<release version="${projectVersion()}"`);
  });

  it('has a desktop entry and metadata that their validators accept', async () => {
    const entry = path.join(root, 'usr/share/applications/com.kestrel.launcher.desktop');
    await run('desktop-file-validate', [entry]);
    const text = readFileSync(entry, 'utf8');
    expect(text).toMatch(/^Exec=kestrel-launcher$/m);
    // The tray variant starts the program exactly as the start-at-login entry does.
    expect(text).toMatch(/^Exec=kestrel-launcher --hidden$/m);
    await run('appstreamcli', ['validate', '--no-net', '--pedantic', path.join(root, 'usr/share/metainfo/com.kestrel.launcher.metainfo.xml')]);
  });

  describe('the installed launcher', () => {
    let display: Display;
    let sandbox: Sandbox;
    let launcher: Launcher;

    beforeAll(async () => {
      display = await startDisplay();
      sandbox = new Sandbox();
      // As the desktop would: the entry's Exec word looked up on PATH, through the bin/ link.
      const exec = /^Exec=(\S+)$/m.exec(
        readFileSync(path.join(root, 'usr/share/applications/com.kestrel.launcher.desktop'), 'utf8'),
      )![1]!;
      launcher = await Launcher.start(sandbox, display, {
        program: path.join(root, 'usr/bin', exec),
      });
    });

    afterAll(async () => {
      await launcher?.stop();
      await display?.stop();
      sandbox?.remove();
    });

    it('starts, shows the sign-in page and finds the engine beside itself', async () => {
      await waitFor('the sign-in page', async () => new URL(launcher.page!.url()).pathname === '/login');
      const status = (await launcher.invoke('kest_status')).value as Record<string, unknown>;
      expect(status).toMatchObject({
        engine_path: path.join(root, 'usr/lib/kestrel/kestrel'),
        engine_bundled: true,
      });
    });
  });
});
