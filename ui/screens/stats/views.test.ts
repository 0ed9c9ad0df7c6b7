// The stats and leaderboard screens over a scripted session: what they ask the service and show.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, type Router } from 'vue-router';
import { setLocale, t } from '../../services/catalogue';
import { useNodeStore, useSessionStore } from '../../services/session';
import { createAppRouter } from '../router';
import StatsView from './StatsView.vue';
import LeaderboardView from './LeaderboardView.vue';
import type { BoardRecord, GameRecord } from './records';

const ME = 'me-id';
type Call = { id: string; payload: Record<string, unknown> };

let session: ReturnType<typeof useSessionStore>;
let calls: Call[];
let router: Router;

beforeEach(async () => {
  setLocale('en');
  setActivePinia(createPinia());
  session = useSessionStore();
  session.restore = (async () => true) as typeof session.restore;
  calls = [];
  router = createAppRouter(createMemoryHistory());
});

afterEach(() => {
  session.dispose();
  document.body.innerHTML = '';
});

function signIn(): void {
  session.session = { user_id: ME, username: 'Me', token: 't' } as unknown as typeof session.session;
  session.current = (async () => session.session) as unknown as typeof session.current;
}

/** Answers remote calls from `answers` (a function of the payload, or a fixed value, or an Error to throw). */
function script(answers: Record<string, unknown>, users: { id: string; username: string }[] = []): void {
  session.rpc = (async (id: string, payload: Record<string, unknown>) => {
    calls.push({ id, payload });
    const a = answers[id];
    const v = typeof a === 'function' ? (a as (p: Record<string, unknown>) => unknown)(payload) : a;
    if (v instanceof Error) throw v;
    return v ?? {};
  }) as unknown as typeof session.rpc;
  session.call = (async () => ({ users })) as unknown as typeof session.call;
}

function historyGame(i: number, mine: Partial<GameRecord['players'][number]> = { result: { outcome: 'win' } }): GameRecord {
  const start = Date.UTC(2026, 2, 1, 12, 0, 0) - i * 3600_000;
  return {
    game_id: `g${i}`,
    started_at: new Date(start).toISOString(),
    finished_at: new Date(start + 605_000).toISOString(),
    map_name: `Map ${i}`,
    map_sha256: 'ab'.repeat(32),
    mode: 'ranked',
    queue: '1v1',
    status: 'finished',
    players: [
      { user_id: ME, name: 'Me', spectator: false, ...mine },
      { user_id: `o${i}`, name: `Other${i}`, spectator: false, result: { outcome: 'loss' } },
    ],
    rating_delta: i === 0 ? undefined : 7,
    has_replay: i % 2 === 0,
  };
}

async function open(path: string, component: typeof StatsView | typeof LeaderboardView) {
  await router.push(path);
  await router.isReady();
  const wrapper = mount(component, { global: { plugins: [router] }, attachTo: document.body });
  await flushPromises();
  return wrapper;
}

describe('stats screen', () => {
  it('loads more before the last game shown and stops after a short page', async () => {
    signIn();
    const first = Array.from({ length: 20 }, (_, i) => historyGame(i));
    script({
      'stats.history': (p: { before: number }) => (p.before === 0 ? { games: first } : { games: [historyGame(20), historyGame(21)] }),
      'stats.standings': { standings: [{ queue: '1v1', rating: 1531.6, rank: 4, wins: 3, losses: 1, games: 4 }] },
      'stats.summary': new Error('request_failed'),
    });
    const w = await open('/stats', StatsView);
    expect(calls.filter((c) => c.id === 'stats.history').map((c) => c.payload)).toEqual([{ user_id: '', before: 0, limit: 20 }]);
    expect(w.findAll('tbody tr')).toHaveLength(20);
    expect(w.text()).toContain('1v1 · Rating');
    expect(w.text()).toContain('1532 #4');

    const more = w.findAll('button').find((b) => b.text() === t('stats.more'))!;
    await more.trigger('click');
    await flushPromises();
    const asked = calls.filter((c) => c.id === 'stats.history').map((c) => c.payload.before);
    expect(asked).toEqual([0, Date.parse(first[19]!.started_at)]);
    expect(w.findAll('tbody tr')).toHaveLength(22);
    expect(w.findAll('button').some((b) => b.text() === t('stats.more'))).toBe(false);
    // One fresh load asks for standings and summary once; more only asks for history.
    expect(calls.filter((c) => c.id !== 'stats.history').map((c) => c.id)).toEqual(['stats.standings', 'stats.summary']);
    w.unmount();
  });

  it('counts a game left as a loss without a summary and marks it L titled Left', async () => {
    signIn();
    const games = [historyGame(0, { done: 'left' }), historyGame(1), historyGame(2, { spectator: true })];
    script({ 'stats.history': { games }, 'stats.standings': { standings: [] }, 'stats.summary': new Error('request_failed') });
    const w = await open('/stats', StatsView);
    const values = w.findAll('.card__value').map((c) => c.text());
    expect(values.slice(0, 3)).toEqual(['3', '1/1/0', '50%']);
    const marks = w.findAll('.form__mark').map((m) => [m.text(), m.attributes('title')]);
    // Oldest first: the win, then the game left on the right.
    expect(marks).toEqual([
      ['W', t('stats.win')],
      ['L', t('stats.left')],
    ]);
    expect(w.text()).toContain(t('stats.noRating'));
    const cells = w.findAll('tbody tr')[0]!.findAll('td').map((c) => c.text());
    expect(cells.slice(1)).toEqual(['Map 0', `${t('modes.ranked')} · 1v1`, 'Other0', t('stats.left'), '10:05', '—', 'PlayDownload']);
    expect(w.findAll('tbody tr')[1]!.findAll('td')[7]!.text()).toBe('—');
    w.unmount();
  });

  it('shows another player who does not exist as not found, without asking for a history', async () => {
    signIn();
    script({}, []);
    const w = await open('/stats/nobody', StatsView);
    expect(w.text()).toContain(t('stats.noPlayer'));
    expect(w.find('a[href="/leaderboard"]').exists()).toBe(true);
    expect(calls).toEqual([]);
    w.unmount();
  });

  it("asks for another player's games by id, titles them by name and shows no section tabs", async () => {
    signIn();
    script({ 'stats.history': { games: [] }, 'stats.standings': { standings: [] }, 'stats.summary': { games: 0, wins: 0, losses: 0, draws: 0, seconds: 7384, maps: [] } }, [
      { id: 'u-2', username: 'Rival' },
    ]);
    const w = await open('/stats/u-2', StatsView);
    expect(calls.map((c) => [c.id, c.payload.user_id])).toEqual([
      ['stats.history', 'u-2'],
      ['stats.standings', 'u-2'],
      ['stats.summary', 'u-2'],
    ]);
    expect(w.find('h1').text()).toBe(t('stats.titleOf', { name: 'Rival' }));
    expect(w.find('.section-tabs').exists()).toBe(false);
    expect(w.text()).toContain('2h 3m');
    expect(w.text()).toContain(t('stats.none'));
    expect(w.text()).not.toContain(t('stats.noneHint'));
    w.unmount();
  });

  it('offers Retry after a failed first load, and the retry loads afresh', async () => {
    signIn();
    let fail = true;
    script({
      'stats.history': () => (fail ? new Error('service_unavailable') : { games: [historyGame(1)] }),
      'stats.standings': { standings: [] },
    });
    const w = await open('/stats', StatsView);
    expect(w.text()).toContain(t('stats.loadFailed'));
    fail = false;
    await w.findAll('button').find((b) => b.text() === t('common.retry'))!.trigger('click');
    await flushPromises();
    expect(w.findAll('tbody tr')).toHaveLength(1);
    w.unmount();
  });
});

describe('leaderboard screen', () => {
  const rec = (user_id: string, rank: number | undefined, rating = 1600): BoardRecord => ({ user_id, name: user_id, rank, rating, games: 7, wins: 4, losses: 3 });

  it('offers season 1 only before the first answer, then every season down from the latest', async () => {
    signIn();
    let answer: (v: unknown) => void = () => undefined;
    session.rpc = ((id: string, payload: Record<string, unknown>) => {
      calls.push({ id, payload });
      return new Promise((r) => (answer = r));
    }) as unknown as typeof session.rpc;
    const w = await open('/leaderboard', LeaderboardView);
    const options = async () => {
      await w.find('.board__pick button').trigger('click');
      const list = [...document.querySelectorAll('[role=option]')].map((o) => o.textContent?.trim());
      await w.find('.board__pick button').trigger('keydown', { key: 'Escape' });
      return list;
    };
    expect(await options()).toEqual([t('board.season', { n: 1 })]);
    expect(w.text()).toContain(t('board.season', { n: '—' }));
    answer({ records: [], me: [], season: 3 });
    await flushPromises();
    expect(await options()).toEqual([3, 2, 1].map((n) => t('board.season', { n })));
    expect(calls[0]).toEqual({ id: 'leaderboard.list', payload: { queue: '1v1', season: 0, offset: 0, limit: 50 } });
    w.unmount();
  });

  it('pins the own record, highlights the own row and gives medals only to ranks 1 to 3', async () => {
    signIn();
    script({ 'leaderboard.list': { records: [rec('a', 1), rec('b', 2), rec(ME, 3, 1549.5), rec('d', 4), rec('e', undefined)], me: [rec(ME, 3, 1549.5)], season: 1 } });
    const w = await open('/leaderboard', LeaderboardView);
    expect(w.find('.board__me').text()).toBe(`${t('board.me')}#31550${t('board.record', { w: 4, l: 3 })} · 57%`);
    const rows = w.findAll('tbody tr');
    expect(rows.map((r) => r.classes('mine'))).toEqual([false, false, true, false, false]);
    expect(rows.map((r) => r.find('.medal').exists())).toEqual([true, true, true, false, false]);
    expect(w.find('.section-tabs').exists()).toBe(true);
    w.unmount();
  });

  it('asks the public address when signed out and offers signing in', async () => {
    script({});
    const asked: unknown[] = [];
    const nodes = useNodeStore();
    nodes.kest.leaderboard = (async (...args: unknown[]) => {
      asked.push(args);
      return { records: [rec('a', 1)], me: [], season: 2 };
    }) as typeof nodes.kest.leaderboard;
    const w = await open('/leaderboard', LeaderboardView);
    expect(asked).toEqual([['1v1', 0, 0]]);
    expect(calls).toEqual([]);
    expect(w.text()).toContain(t('board.guestHint'));
    expect(w.find('a[href="/login?next=/leaderboard"]').exists()).toBe(true);
    expect(w.find('.section-tabs').exists()).toBe(false);
    expect(w.find('.board__me').exists()).toBe(false);
    w.unmount();
  });
});
