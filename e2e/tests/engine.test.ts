import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { launcherForFile } from '../harness/file-launcher';
import { launcherPath } from '../harness/launcher';

// The engine double sits beside the launcher in dev builds, so it is the adjacent engine.
const file = launcherForFile();

describe('engine and game folder through the bridge', () => {
  it('reports the bundled engine and no game folder at first', async () => {
    expect(await file.launcher.invoke('kest_status')).toEqual({
      value: {
        executable: true,
        retail: false,
        detail: null,
        engine_path: path.join(path.dirname(launcherPath), 'kestrel'),
        engine_bundled: true,
      },
    });
  });

  it('keeps the order of the status record', async () => {
    const keys = await file.launcher.page!.evaluate(async () =>
      Object.keys((await window.kestrelHost!.invoke('kest_status')) as object),
    );
    expect(keys).toEqual(['executable', 'retail', 'detail', 'engine_path', 'engine_bundled']);
  });

  it('accepts only a folder with the game files and stores it in launcher.json', async () => {
    const notGame = path.join(file.sandbox.home, 'empty');
    mkdirSync(notGame);
    expect(await file.launcher.invoke('kest_set_retail', { path: notGame })).toEqual({ value: false });
    expect(existsSync(path.join(file.sandbox.config, 'com.kestrel.launcher', 'launcher.json'))).toBe(false);

    const game = path.join(file.sandbox.home, 'Games', "Yuri's Revenge");
    mkdirSync(game, { recursive: true });
    writeFileSync(path.join(game, 'RA2MD.MIX'), '');
    expect(await file.launcher.invoke('kest_set_retail', { path: game })).toEqual({ value: true });
    const status = (await file.launcher.invoke('kest_status')).value as Record<string, unknown>;
    expect(status).toMatchObject({ retail: true, detail: game });
    const saved = JSON.parse(
      readFileSync(path.join(file.sandbox.config, 'com.kestrel.launcher', 'launcher.json'), 'utf8'),
    );
    expect(saved.retail).toBe(game);
  });

  it('finds a game folder under the home folder', async () => {
    expect(await file.launcher.invoke('kest_detect_retail')).toEqual({
      value: path.join(file.sandbox.home, 'Games', "Yuri's Revenge"),
    });
  });

  it('asks the engine for its campaigns', async () => {
    const result = await file.launcher.invoke('kest_probe');
    expect(typeof result.value).toBe('string');
    const probe = JSON.parse(result.value as string);
    expect(probe).toBeTypeOf('object');
    expect(JSON.stringify(probe)).toContain('debug_only');
  });

  it('reports the engine build identity from its build information', async () => {
    expect(await file.launcher.invoke('kest_build_identity')).toEqual({
      value: expect.stringMatching(/^d0ub1e5eed00/),
    });
  });
});
