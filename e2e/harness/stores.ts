import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import type { Page } from 'playwright-core';
import type { Display } from './display';
import { waitFor } from './launcher';

const run = promisify(execFile);

/**
 * Runs `body` in the page with the named Pinia store (the page's own instance). The body is sent
 * as source text: it may use only its two arguments.
 */
export function withStore<T, A = null>(
  page: Page,
  id: string,
  body: (store: any, arg: A) => T | Promise<T>,
  arg: A = null as A,
): Promise<T> {
  // Evaluated through the debugger, which the page's policy against eval does not cover.
  return page.evaluate(`(async () => {
    const app = document.querySelector('#app').__vue_app__;
    const store = app && app.config.globalProperties.$pinia._s.get(${JSON.stringify(id)});
    if (!store) throw new Error('no store ${id}');
    return (${body.toString()})(store, ${JSON.stringify(arg)});
  })()`) as Promise<T>;
}

export async function xdotool(display: Display, ...args: string[]): Promise<string> {
  const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: display.name } });
  return stdout.trim();
}

/** Answers the host's folder picker with `folder`. */
export async function pickFolder(display: Display, folder: string): Promise<void> {
  const dialog = await waitFor('the folder picker', async () => {
    try {
      return (await xdotool(display, 'search', '--onlyvisible', '--name', 'Find Directory')).split('\n')[0];
    } catch {
      return undefined;
    }
  });
  await xdotool(display, 'windowfocus', '--sync', dialog);
  await xdotool(display, 'key', 'ctrl+a');
  await xdotool(display, 'type', folder);
  await xdotool(display, 'windowfocus', '--sync', dialog);
  await xdotool(display, 'key', 'Return');
}
