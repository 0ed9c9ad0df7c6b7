import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import { fakeRealtime } from './fake-realtime';
import { fakeGameSession } from '../game/fake-adapter';
import { useAttentionStore } from '../desktop/attention';
import { useMatchmakingStore } from './matchmaking';
import type { ServerConfig } from './endpoint';
import { useRoomStore } from './room';
import { useNodeStore } from './session';
import { setLocale, t } from './catalogue';
import MatchFoundDialog from '../screens/MatchFoundDialog.vue';
import { useToastStore } from '../app/toast';
import { createAppRouter } from '../screens/router';

const rt = fakeRealtime();

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

async function searching(config: Omit<ServerConfig, 'linked'> = {}) {
  const session = await rt.online('me');
  const { game, host } = await fakeGameSession({ build: 'b7' });
  session.config = { linked: false, ...config };
  const store = useMatchmakingStore();
  return { store, session, game, host };
}

const matchedMessage = (ticket: string, match_id = 'm1.a') => ({ ticket, match_id, token: '', users: [], self: {} });

describe('matchmaking', () => {
  it('enters the queue with its queue, build and rating, and holds one ticket', async () => {
    const { store } = await searching();
    await store.search('2v2', 1612);
    expect(rt.socket().named('addMatchmaker')).toEqual([
      ['addMatchmaker', '*', 2, 2, { queue: '2v2', build: 'b7' }, { rating: 1612 }],
    ]);
    expect(store.ticket).toBe('t1');
    expect(store.since).toBeGreaterThan(0);
  });

  it('enters with the game files digest the launcher answers now, so that only equal files pair', async () => {
    const digest = 'c4'.repeat(32);
    // The page knows no digest yet; the host has one when asked.
    const { store, game, host } = await searching();
    expect(game.files).toBeNull();
    host.disk = digest;
    await store.search('1v1', 1500);
    expect(rt.socket().named('addMatchmaker')).toEqual([
      ['addMatchmaker', '*', 2, 2, { queue: '1v1', build: 'b7', files: digest }, { rating: 1500 }],
    ]);
  });

  it.each([
    ['a ranked node other than the one in use, a search leaves the room and moves there', 'b', true],
    ['no ranked node, a search stays in the room on the node in use', undefined, false],
  ])('with %s', async (_, ranked, moves) => {
    const { store } = await searching({ ranked_node: ranked });
    const nodes = useNodeStore();
    nodes.nodes = [
      { name: 'a', url: 'http://a.test' },
      { name: 'b', url: 'http://b.test' },
    ];
    nodes.use(nodes.nodes[0]!);
    const room = useRoomStore();
    await room.join('r1.a');
    const first = rt.socket();
    await store.search('1v1', 1500);
    expect(nodes.node).toBe(moves ? 'b' : 'a');
    expect(room.roomId).toBe(moves ? '' : 'r1.a');
    expect(first.named('leaveMatch')).toHaveLength(moves ? 1 : 0);
    expect(rt.socket().named('addMatchmaker')).toHaveLength(1);
  });

  it('takes the matched message of the held ticket only; one without a match id means no ranked play', async () => {
    const { store } = await searching();
    await store.search('1v1', 1500);
    const sock = rt.socket();
    sock.onmatchmakermatched(matchedMessage('another'));
    expect([store.ticket, store.matched]).toEqual(['t1', null]);
    sock.onmatchmakermatched(matchedMessage('t1'));
    expect(store.ticket).toBe('');
    expect(store.matched?.match_id).toBe('m1.a');

    store.decline();
    await store.search('1v1', 1500);
    sock.onmatchmakermatched(matchedMessage('t2', ''));
    expect([store.ticket, store.matched]).toEqual(['', null]);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([t('errors.queue_unavailable')]);
  });

  // Which queues the service says it has a ranked map pool for; an older service says nothing.
  it.each([
    { name: 'no list (an older service)', config: {}, open: ['1v1', '2v2'] },
    { name: 'a list that is not one', config: { ranked_queues: '1v1' as unknown as string[] }, open: ['1v1', '2v2'] },
    { name: 'an empty list', config: { ranked_queues: [] }, open: [] },
    { name: 'one queue', config: { ranked_queues: ['2v2'] }, open: ['2v2'] },
    { name: 'both queues', config: { ranked_queues: ['1v1', '2v2'] }, open: ['1v1', '2v2'] },
  ])('ranked queues with $name: a closed queue is refused before entering', async ({ config, open }) => {
    const { store } = await searching(config);
    for (const queue of ['1v1', '2v2']) {
      expect(store.closed(queue), queue).toBe(!open.includes(queue));
      const outcome = await store.search(queue, 1500).then(
        () => 'entered',
        (failure: Error) => failure.message,
      );
      expect(outcome, queue).toBe(open.includes(queue) ? 'entered' : 'queue_unavailable');
      await store.cancel();
    }
    expect(rt.socket().named('addMatchmaker').map((c) => (c[4] as { queue: string }).queue)).toEqual(open);
  });

  it('re-enters the queue with the last queue and rating after a reconnection', async () => {
    const { store } = await searching();
    await store.search('2v2', 1720);
    const first = rt.socket();
    first.lose('gone');
    await vi.waitFor(() => expect(rt.socket()).not.toBe(first), { timeout: 3000 });
    await vi.waitFor(() =>
      expect(rt.socket().named('addMatchmaker')).toEqual([
        ['addMatchmaker', '*', 2, 2, { queue: '2v2', build: 'b7' }, { rating: 1720 }],
      ]),
      { timeout: 3000 },
    );
  });

  it('cancels when a game starts and at sign-out', async () => {
    const { store, session, game } = await searching();
    await store.search('1v1', 1500);
    game.phase = 'spawning';
    await vi.waitFor(() => expect(rt.socket().named('removeMatchmaker')).toEqual([['removeMatchmaker', 't1']]));
    expect(store.ticket).toBe('');
    game.phase = 'idle';
    await store.search('1v1', 1500);
    session.signOut();
    await vi.waitFor(() => expect(store.ticket).toBe(''));
  });
});

describe('match found dialog', () => {
  async function found() {
    setLocale('en');
    const { store } = await searching();
    const alerts: unknown[] = [];
    const attention = useAttentionStore();
    vi.spyOn(attention, 'alert').mockImplementation((title, body, force) => void alerts.push(['alert', title, body, force]));
    vi.spyOn(attention, 'raise').mockImplementation(() => void alerts.push(['raise']));
    const router = createAppRouter(createMemoryHistory());
    const wrapper = mount(MatchFoundDialog, { global: { plugins: [router] }, attachTo: document.body });
    await store.search('1v1', 1500);
    vi.useFakeTimers();
    rt.socket().onmatchmakermatched(matchedMessage('t1', 'm9.a'));
    await flushPromises();
    return { store, wrapper, alerts, router };
  }

  it('alerts by force and raises the window, then declines once with "quick.missed" at 0', async () => {
    const { store, alerts } = await found();
    expect(alerts).toEqual([['alert', t('quick.found'), t('quick.acceptIn', { s: 15 }), true], ['raise']]);
    const bar = () => document.querySelector('[role=progressbar]')!;
    expect(bar().getAttribute('aria-label')).toBe(t('quick.acceptIn', { s: 15 }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(bar().getAttribute('aria-valuenow')).toBe('10');
    expect((bar().firstElementChild as HTMLElement).style.width).toBe(`${(100 * 10) / 15}%`);
    await vi.advanceTimersByTimeAsync(9999);
    expect(store.matched).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.matched).toBeNull();
    await vi.advanceTimersByTimeAsync(5000);
    expect(useToastStore().toasts.filter((x) => x.text === t('quick.missed'))).toHaveLength(1);
  });

  it('accepting leaves the current room first, joins the match and opens its room screen', async () => {
    const { router } = await found();
    const room = useRoomStore();
    vi.useRealTimers();
    await room.join('r1.a');
    const sock = rt.socket();
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === t('quick.accept'))!;
    button.click();
    // The room route loads its screen first, which takes a while under a full test run.
    await vi.waitFor(() => expect(router.currentRoute.value.params.id).toBe('m9.a'), { timeout: 5000 });
    const order = sock.sent.map((c) => `${c[0]} ${c[1]}`).filter((c) => /Match /.test(c));
    expect(order).toEqual(['joinMatch r1.a', 'leaveMatch r1.a', 'joinMatch m9.a']);
    expect(room.roomId).toBe('m9.a');
  });
});
