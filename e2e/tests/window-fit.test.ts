import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { afterAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, mainWindowGeometry, Sandbox, visibleMainWindows, waitFor } from '../harness/launcher';

// The frameless window is grabbed by its own title bar: it must open inside the screen, whatever
// size it was saved at and wherever it was left.
const run = promisify(execFile);
const displays: Display[] = [];
const boxes: Sandbox[] = [];
const launchers: Launcher[] = [];

afterAll(async () => {
  for (const l of launchers) await l.stop();
  for (const d of displays) await d.stop();
  for (const b of boxes) b.remove();
});

async function screen(width: number, height: number): Promise<Display> {
  const display = await startDisplay({ wm: true, size: { width, height } });
  displays.push(display);
  return display;
}

async function open(box: Sandbox, display: Display): Promise<Launcher> {
  const launcher = await Launcher.start(box, display);
  launchers.push(launcher);
  await waitFor('the main window', async () => (await visibleMainWindows(display)).length === 1);
  return launcher;
}

describe('the main window on the screen', () => {
  it('opens centred at its size on a large screen, and inside a small one', async () => {
    const large = await screen(1600, 1000);
    const box = new Sandbox();
    boxes.push(box);
    await open(box, large);
    await waitFor('the centred window', async () => {
      const g = await mainWindowGeometry(large);
      return g.x === 160 && g.y === 100 && g.width === 1280 && g.height === 800;
    });

    const small = await screen(1120, 700);
    const fresh = new Sandbox();
    boxes.push(fresh);
    await open(fresh, small);
    await waitFor('the window to fill the small screen', async () => {
      const g = await mainWindowGeometry(small);
      return g.x === 0 && g.y === 0 && g.width === 1120 && g.height === 700 && g;
    });
  });

  it('brings a window saved partly off a larger screen back inside a smaller one', async () => {
    const large = await screen(1600, 1000);
    const box = new Sandbox();
    boxes.push(box);
    const first = await open(box, large);
    const [id] = await visibleMainWindows(large);
    await run('xdotool', ['windowmove', '--sync', id!, '900', '700'], { env: { ...process.env, DISPLAY: large.name } });
    await waitFor('the window moved', async () => {
      const g = await mainWindowGeometry(large);
      return g.x === 900 && g.y === 700;
    });
    // The page goes with the process: no answer comes back.
    void first.invoke('kest_quit').catch(() => {});
    expect(await first.waitForExit()).toEqual({ code: 0, signal: null });

    const small = await screen(1120, 700);
    await open(box, small);
    await waitFor('the window back on the screen', async () => {
      const g = await mainWindowGeometry(small);
      return g.x === 0 && g.y === 0 && g.width === 1120 && g.height === 700 && g;
    });
  });
});
