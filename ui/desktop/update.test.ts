import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { reactive } from 'vue';
import { setLocale } from '../services/catalogue';
import { useToastStore } from '../app/toast';
import { useUpdateStore } from './update';

type Handler = (payload: unknown) => void;

/** A host whose kest_update_fetch answers are settled by the test. */
function fakeHost() {
  const handlers = new Map<string, Handler[]>();
  const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const invoke = vi.fn((name: string) => {
    void name;
    return new Promise((resolve, reject) => pending.push({ resolve, reject }));
  });
  const listen = vi.fn(async (event: string, handler: Handler) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return () => {};
  });
  window.kestrelHost = { invoke, listen };
  const emit = (got: number, total: number | null) =>
    handlers.get('kest://update-progress')?.forEach((h) => h({ got, total }));
  const settle = async (outcome: { value?: unknown; error?: string }) => {
    await vi.waitFor(() => expect(pending.length).toBeGreaterThan(0));
    const call = pending.shift()!;
    if ('error' in outcome) call.reject(outcome.error);
    else call.resolve(outcome.value);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { invoke, listen, emit, settle, handlers };
}

let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  delete window.kestrelHost;
  warn.mockRestore();
});

describe('fetch', () => {
  it('ends "current" on a null answer, with no progress seen', async () => {
    const host = fakeHost();
    const update = useUpdateStore();
    const done = update.fetch();
    expect(update.phase).toBe('checking');
    await host.settle({ value: null });
    await done;
    expect([update.phase, update.version, update.percent, update.promptable]).toEqual(['current', '', null, false]);
  });

  it('follows the download through its progress events to "ready"', async () => {
    const host = fakeHost();
    const update = useUpdateStore();
    const done = update.fetch();
    await vi.waitFor(() => expect(host.invoke).toHaveBeenCalledWith('kest_update_fetch', {}));
    host.emit(1000, 4000);
    expect([update.phase, update.got, update.total, update.percent]).toEqual(['downloading', 1000, 4000, 25]);
    host.emit(4000, 4000);
    expect(update.percent).toBe(100);
    await host.settle({ value: '0.1.5' });
    await done;
    expect([update.phase, update.version, update.prompting]).toEqual(['ready', '0.1.5', true]);
  });

  it('writes the reason to the console and ends "failed"; a later fetch starts afresh', async () => {
    const host = fakeHost();
    const update = useUpdateStore();
    const first = update.fetch();
    host.emit(10, null);
    await host.settle({ error: "the update's signature does not match" });
    await first;
    expect(update.phase).toBe('failed');
    expect(warn).toHaveBeenCalledWith('update failed', "the update's signature does not match");
    const second = update.fetch();
    expect([update.phase, update.got, update.total]).toEqual(['checking', 0, null]);
    await host.settle({ value: null });
    await second;
    expect(update.phase).toBe('current');
    // One subscription for the page's life.
    expect(host.listen).toHaveBeenCalledTimes(1);
  });

  it('does nothing while checking, downloading or ready', async () => {
    const host = fakeHost();
    const update = useUpdateStore();
    const first = update.fetch();
    void update.fetch();
    host.emit(5, 10);
    void update.fetch();
    await host.settle({ value: '0.1.5' });
    await first;
    await update.fetch();
    expect(host.invoke).toHaveBeenCalledTimes(1);
    expect(update.phase).toBe('ready');
  });

  it('fails without the launcher bridge', async () => {
    const update = useUpdateStore();
    await update.fetch();
    expect(update.phase).toBe('failed');
    expect(warn.mock.calls[0][0]).toBe('update failed');
  });
});

describe('derived values', () => {
  it.each([
    [0, null, null],
    [50, 0, null],
    [0, 200, 0],
    [199, 200, 99],
    [200, 200, 100],
    [300, 200, 100],
    [1, 3, 33],
  ])('percent of %d of %j is %j', (got, total, percent) => {
    const update = useUpdateStore();
    update.got = got;
    update.total = total;
    expect(update.percent).toBe(percent);
  });

  it('offers the restart only outside games, rooms and searches, and "Later" hides only the prompt', () => {
    const update = useUpdateStore();
    update.phase = 'ready';
    update.version = '0.1.5';
    const activity = reactive({ inGame: false, inRoom: false, searching: false });
    update.watchActivity(() => ({ ...activity }));
    expect([update.promptable, update.prompting]).toEqual([true, true]);
    for (const key of ['inGame', 'inRoom', 'searching'] as const) {
      activity[key] = true;
      expect([key, update.promptable, update.prompting]).toEqual([key, false, false]);
      activity[key] = false;
    }
    update.dismiss();
    expect([update.dismissedVersion, update.promptable, update.prompting]).toEqual(['0.1.5', true, false]);
  });
});

describe('restart', () => {
  it('shows the install notice and stays ready when the host refuses', async () => {
    const host = fakeHost();
    const update = useUpdateStore();
    update.phase = 'ready';
    update.version = '0.1.5';
    const done = update.restart();
    expect(update.restarting).toBe(true);
    expect(host.invoke).toHaveBeenCalledWith('kest_update_install', {});
    await host.settle({ error: 'a game is running' });
    await done;
    expect([update.restarting, update.phase]).toEqual([false, 'ready']);
    expect(warn).toHaveBeenCalledWith('update install failed', 'a game is running');
    expect(useToastStore().toasts.map((t) => [t.text, t.kind])).toEqual([
      ["The update couldn't be installed. Try again in a while, or get the installer from the website.", 'error'],
    ]);
  });
});
