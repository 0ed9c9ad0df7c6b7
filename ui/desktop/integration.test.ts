import { afterEach, describe, expect, it, vi } from 'vitest';
import { installDesktop } from './integration';

type Handler = (payload: unknown) => void;

function fakeHost() {
  const calls: string[] = [];
  const handlers = new Map<string, Handler>();
  const host = {
    invoke: vi.fn(async (name: string) => {
      calls.push(`invoke ${name}`);
      return null;
    }),
    listen: vi.fn(async (event: string, handler: Handler) => {
      calls.push(`listen ${event}`);
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }),
  };
  window.kestrelHost = host;
  return { calls, handlers, host };
}

afterEach(() => {
  delete window.kestrelHost;
});

describe('installDesktop', () => {
  it('listens to close requests and tray choices before reporting ready', async () => {
    const { calls } = fakeHost();
    await installDesktop();
    expect(calls).toEqual([
      'listen kest://close-requested',
      'listen kest://tray',
      'invoke kest_page_ready',
    ]);
  });

  it.each([
    ['kest://close-requested', null, ['kest_hide']],
    ['kest://tray', 'quit', ['kest_quit']],
    ['kest://tray', 'search', []],
  ])('answers %s %j', async (event, payload, expected) => {
    const { handlers, host } = fakeHost();
    await installDesktop();
    host.invoke.mockClear();
    handlers.get(event)!(payload);
    expect(host.invoke.mock.calls.map((c) => c[0])).toEqual(expected);
  });

  it('does nothing outside the launcher', async () => {
    await expect(installDesktop()).resolves.toBeUndefined();
  });
});
