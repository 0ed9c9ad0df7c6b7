// The replays screen over a scripted session and host: which games it lists, where the next page
// starts, and what Play and Download do.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import { gzipSync } from 'node:zlib';
import { setLocale, t } from '../../services/catalogue';
import { useSessionStore } from '../../services/session';
import { useGameStore } from '../../game/game';
import { toBase64Url } from '../../game/bytes';
import { createAppRouter } from '../router';
import { useToastStore } from '../../app/toast';
import ReplaysView from './ReplaysView.vue';
import type { GameRecord } from '../stats/records';

const ME = 'me-id';
let session: ReturnType<typeof useSessionStore>;
let befores: number[];
let hostCalls: [string, Record<string, unknown>][];

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
  session = useSessionStore();
  session.restore = (async () => true) as typeof session.restore;
  session.session = { user_id: ME, username: 'Me', token: 't' } as unknown as typeof session.session;
  session.current = (async () => session.session) as unknown as typeof session.current;
  befores = [];
  hostCalls = [];
  window.kestrelHost = {
    invoke: async (name: string, args: Record<string, unknown> = {}) => {
      hostCalls.push([name, args]);
      return name === 'kest_save_file' ? true : null;
    },
    listen: async () => () => undefined,
  };
});

afterEach(() => {
  session.dispose();
  delete window.kestrelHost;
  document.body.innerHTML = '';
});

function game(i: number, replay: boolean, others = [`Other${i}`], spectators: string[] = []): GameRecord {
  const start = Date.UTC(2026, 2, 1, 12) - i * 60_000;
  return {
    game_id: `0${i}-ab`,
    started_at: new Date(start).toISOString(),
    finished_at: new Date(start + 3_725_000).toISOString(),
    map_name: `Map ${i}`,
    map_sha256: 'cd'.repeat(32),
    mode: i === 0 ? 'ranked' : 'normal',
    queue: i === 0 ? '2v2' : undefined,
    status: 'finished',
    players: [
      { user_id: ME, name: 'Me', result: { outcome: 'draw' } },
      ...others.map((name, k) => ({ user_id: `u${i}-${k}`, name, result: { outcome: 'draw' } })),
      ...spectators.map((name, k) => ({ user_id: `s${i}-${k}`, name, spectator: true })),
    ],
    has_replay: replay,
  };
}

function script(pages: GameRecord[][], replay: Uint8Array = new Uint8Array(gzipSync('{"r":1}'))): void {
  session.rpc = (async (id: string, payload: { before?: number }) => {
    if (id === 'stats.history') {
      befores.push(payload.before ?? -1);
      return { games: pages[befores.length - 1] ?? [] };
    }
    if (id === 'replay.download') return { data: toBase64Url(replay) };
    throw new Error('request_failed');
  }) as unknown as typeof session.rpc;
}

async function open() {
  const router = createAppRouter(createMemoryHistory());
  await router.push('/replays');
  await router.isReady();
  const w = mount(ReplaysView, { global: { plugins: [router] }, attachTo: document.body });
  await flushPromises();
  return w;
}

const button = (w: Awaited<ReturnType<typeof open>>, text: string) => w.findAll('button').filter((b) => b.text() === text);

describe('replays screen', () => {
  it('lists only games with replays and starts the next page before the 20th game', async () => {
    const first = Array.from({ length: 20 }, (_, i) => game(i, i % 4 === 0));
    script([first, [game(20, true), game(21, false)]]);
    const w = await open();
    expect(w.findAll('.replay')).toHaveLength(5);
    await button(w, t('stats.more'))[0]!.trigger('click');
    await flushPromises();
    expect(befores).toEqual([0, Date.parse(first[19]!.started_at)]);
    expect(w.findAll('.replay')).toHaveLength(6);
    expect(button(w, t('stats.more'))).toHaveLength(0);
    w.unmount();
  });

  it('shows "No replays yet" and no Load more when the first page has none', async () => {
    script([[game(1, false), game(2, false)]]);
    const w = await open();
    expect(w.text()).toContain(t('desk.library.noReplays'));
    expect(w.text()).toContain(t('desk.library.noReplaysHint'));
    expect(button(w, t('stats.more'))).toHaveLength(0);
    w.unmount();
  });

  it.each([
    ['en', 'Ann, Bob'],
    ['zh-CN', 'Ann、Bob'],
  ])('in %s titles a game by its opponents (%s), not its spectators, else by the map, with mode and queue below', async (code, title) => {
    setLocale(code);
    script([[game(0, true, ['Ann', 'Bob'], ['Watcher']), game(1, true, [], ['Watcher'])]]);
    const w = await open();
    const rows = w.findAll('.replay');
    expect(rows.map((r) => r.find('.replay__title').text())).toEqual([title, 'Map 1']);
    expect(rows[0]!.find('.replay__meta').text()).toBe(`Map 0 · ${t('modes.ranked')} · 2v2`);
    expect(rows[1]!.find('.replay__meta').text()).toBe(`Map 1 · ${t('modes.normal')}`);
    expect(rows[0]!.find('.replay__duration').text()).toBe('1:02:05');
    expect(rows[0]!.find('.replay__result').text()).toBe(t('stats.draw'));
    w.unmount();
  });

  it('disables Play while a game of its own runs; Download still saves the unpacked replay', async () => {
    script([[game(3, true)]]);
    const w = await open();
    useGameStore().phase = 'running';
    await flushPromises();
    expect(button(w, t('stats.play'))[0]!.attributes('disabled')).toBeDefined();
    await button(w, t('stats.download'))[0]!.trigger('click');
    // Unpacking runs through a stream, past a plain flush of promises.
    await vi.waitFor(() => expect(hostCalls.filter(([name]) => name === 'kest_save_file')).toHaveLength(1));
    const saves = hostCalls.filter(([name]) => name === 'kest_save_file');
    // Named by the local start time, the map and the players.
    const d = new Date(Date.parse(game(3, true).started_at));
    const two = (n: number) => String(n).padStart(2, '0');
    const stamp = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}_${two(d.getHours())}-${two(d.getMinutes())}`;
    expect(saves[0]![1].name).toBe(`kestrel_${stamp}_Map_3_Me-Other3.json`);
    expect(new TextDecoder().decode(saves[0]![1].bytes as Uint8Array)).toBe('{"r":1}');
    w.unmount();
  });

  it("plays the downloaded bytes with the game's map, and a run that fails shows its error", async () => {
    const packed = new Uint8Array(gzipSync('{"r":2}'));
    script([[game(4, true)]], packed);
    const w = await open();
    const store = useGameStore();
    const launched: [string, Uint8Array][] = [];
    store.launchReplay = (async (digest: string, data: Uint8Array) => {
      launched.push([digest, data]);
      store.replay = true;
      store.error = 'map_missing';
      store.phase = 'error';
    }) as typeof store.launchReplay;
    await button(w, t('stats.play'))[0]!.trigger('click');
    await flushPromises();
    expect(launched).toEqual([['cd'.repeat(32), packed]]);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([t('errors.map_missing')]);
    w.unmount();
  });

  it('retries a failed page from where it stopped', async () => {
    let fail = true;
    session.rpc = (async (_id: string, payload: { before: number }) => {
      befores.push(payload.before);
      if (fail) throw new Error('service_unavailable');
      return { games: [game(1, true)] };
    }) as unknown as typeof session.rpc;
    const w = await open();
    expect(w.text()).toContain(t('stats.loadFailed'));
    fail = false;
    await button(w, t('common.retry'))[0]!.trigger('click');
    await flushPromises();
    expect(befores).toEqual([0, 0]);
    expect(w.findAll('.replay')).toHaveLength(1);
    w.unmount();
  });
});
