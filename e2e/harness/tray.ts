// The launcher's real tray icon and menu under trayer, seen and used through the X server the way a
// person would: the icon is the launcher's window embedded in trayer's panel, and the open menu is
// the launcher's override-redirect popup.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import type { Display } from './display';
import { waitFor } from './launcher';

const run = promisify(execFile);

async function x(display: Display, program: string, args: string[]): Promise<string> {
  const { stdout } = await run(program, args, { env: { ...process.env, DISPLAY: display.name } });
  return stdout;
}

export interface Box {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

async function describe(display: Display, id: string): Promise<Box & { viewable: boolean; popup: boolean }> {
  const info = await x(display, 'xwininfo', ['-id', id]);
  const num = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return {
    id,
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    viewable: /Map State:\s+IsViewable/.test(info),
    popup: /Override Redirect State:\s+yes/.test(info),
  };
}

/** Ids of every window the launcher owns, from the whole window tree (xdotool skips embedded ones). */
async function launcherWindows(display: Display): Promise<string[]> {
  const tree = await x(display, 'xwininfo', ['-root', '-tree']);
  return [...tree.matchAll(/^\s*(0x[0-9a-f]+) .*\("kestrel-launcher" /gm)].map((m) => m[1]!);
}

async function findIcon(display: Display): Promise<(Box & { viewable: boolean }) | undefined> {
  const panels = (await x(display, 'xdotool', ['search', '--classname', '^panel$']).catch(() => ''))
    .split('\n')
    .filter(Boolean);
  for (const panel of panels) {
    const tree = await x(display, 'xwininfo', ['-id', panel, '-tree']);
    const id = /^\s*(0x[0-9a-f]+) .*\("kestrel-launcher" /m.exec(tree)?.[1];
    if (id) return describe(display, id);
  }
  return undefined;
}

/** The launcher's icon as trayer embedded it: its window sits inside trayer's "panel". */
export async function trayIcon(display: Display): Promise<Box> {
  return waitFor('the tray icon inside trayer', async () => {
    const icon = await findIcon(display);
    return icon?.viewable ? icon : undefined;
  });
}

/** The launcher's open popup menu, if any (the tallest, so a tooltip never counts). */
export async function openMenu(display: Display): Promise<Box | undefined> {
  const popups = [];
  // The embedded icon is override-redirect as well.
  const icon = (await findIcon(display))?.id;
  for (const id of await launcherWindows(display)) {
    if (id === icon) continue;
    const box = await describe(display, id).catch(() => undefined);
    if (box?.viewable && box.popup) popups.push(box);
  }
  return popups.sort((a, b) => b.height - a.height)[0];
}

/** Clicks the tray icon with a mouse button (1 primary, 3 secondary), then moves the pointer off. */
export async function clickTrayIcon(display: Display, button: 1 | 3): Promise<void> {
  const icon = await trayIcon(display);
  await x(display, 'xdotool', [
    'mousemove',
    String(icon.x + Math.floor(icon.width / 2)),
    String(icon.y + Math.floor(icon.height / 2)),
    'click',
    String(button),
  ]);
}

/** Opens the tray menu with a secondary click and waits until it is on screen. */
export async function showTrayMenu(display: Display): Promise<Box> {
  // On a loaded machine a click can land before the icon takes input; click again, as a person would.
  let menu: Box | null = null;
  for (let attempt = 1; !menu; attempt++) {
    await clickTrayIcon(display, 3);
    try {
      menu = await waitFor('the tray menu', () => openMenu(display), attempt < 3 ? 6000 : 20_000);
    } catch (failure) {
      if (attempt >= 3) throw failure;
    }
  }
  // Let the popup finish painting before anyone looks at it.
  await new Promise((r) => setTimeout(r, 300));
  return menu;
}

/** Presses keys one by one inside the open menu. */
export async function menuKeys(display: Display, ...keys: string[]): Promise<void> {
  for (const key of keys) {
    await x(display, 'xdotool', ['key', key]);
    await new Promise((r) => setTimeout(r, 120));
  }
}

/** The menu's area with a small margin, kept on the screen. */
export function around(menu: Box, margin = 6): Box {
  const x0 = Math.max(0, menu.x - margin);
  const y0 = Math.max(0, menu.y - margin);
  return { id: menu.id, x: x0, y: y0, width: menu.x + menu.width + margin - x0, height: menu.y + menu.height + margin - y0 };
}

/** The pixels of a screen area as raw RGB, and optionally the area saved as a PNG. */
export async function grab(display: Display, box: Box, png?: string): Promise<Buffer> {
  const crop = `${box.width}x${box.height}+${box.x}+${box.y}`;
  const env = { ...process.env, DISPLAY: display.name };
  if (png) await run('import', ['-window', 'root', '-crop', crop, '+repage', png], { env });
  const { stdout } = await run('import', ['-window', 'root', '-crop', crop, '+repage', 'rgb:-'], {
    env,
    encoding: 'buffer',
    maxBuffer: 64 * 1024 * 1024,
  });
  return stdout;
}
