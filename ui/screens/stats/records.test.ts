// History and leaderboard formats, and the leaderboard's handling of late answers.
import { describe, expect, it } from 'vitest';
import { gzipSync } from 'node:zlib';
import {
  cursorAfter,
  duration,
  medalOf,
  playtime,
  ratingDelta,
  recentForm,
  resultOf,
  seasonsFrom,
  shortDateTime,
  totals,
  type GameRecord,
  type GamePlayer,
} from './records';
import { useBoard, type BoardSource } from './board';
import type { BoardPage, BoardRecord } from './records';
import { gunzip, replayFileName, saveReplay, playReplay, type ReplayDeps, type ReplayNaming } from './replayOps';
import { toBase64Url } from '../../game/bytes';

const ME = 'me';

function game(over: Partial<GameRecord> = {}, mine: Partial<GamePlayer> = {}): GameRecord {
  return {
    game_id: 'g',
    started_at: '2026-03-01T10:00:00.000Z',
    finished_at: '2026-03-01T10:12:05.000Z',
    map_name: 'Ring',
    map_sha256: 'ab'.repeat(32),
    mode: 'normal',
    players: [
      { user_id: ME, name: 'Me', spectator: false, result: { outcome: 'win' }, ...mine },
      { user_id: 'them', name: 'Them', spectator: false, result: { outcome: 'loss' } },
    ],
    ...over,
  };
}

describe('result of a game', () => {
  // Each row sets several rules at once: the earliest one in the order must win.
  it.each<[string, Partial<GameRecord>, Partial<GamePlayer>, string]>([
    ['aborted beats everything', { status: 'aborted', outcome: 'disputed' }, { spectator: true, done: 'left' }, 'aborted'],
    ['spectated beats left and disputed', { outcome: 'disputed' }, { spectator: true, done: 'left' }, 'spectated'],
    ['left beats disputed', { outcome: 'disputed' }, { done: 'left', result: { outcome: 'win' } }, 'left'],
    ['disputed beats the reported outcome', { outcome: 'disputed' }, { result: { outcome: 'win' } }, 'disputed'],
    ['win', {}, { result: { outcome: 'win' } }, 'win'],
    ['loss', {}, { result: { outcome: 'loss' } }, 'loss'],
    ['draw', {}, { result: { outcome: 'draw' } }, 'draw'],
    ['no result is unscored', {}, { result: null }, 'unknown'],
    ['an outcome the page does not know is unscored', {}, { result: { outcome: 'won' } }, 'unknown'],
    ['done other than left is not left', { status: 'finished' }, { done: 'stayed', result: { outcome: 'loss' } }, 'loss'],
  ])('%s', (_name, over, mine, expected) => {
    expect(resultOf(game(over, mine), ME)).toBe(expected);
  });

  it('is unscored for someone who is not in the game', () => {
    expect(resultOf(game(), 'stranger')).toBe('unknown');
  });
});

describe('formats', () => {
  it.each([
    ['2026-03-01T10:00:00Z', '2026-03-01T10:12:05Z', '12:05'],
    ['2026-03-01T10:00:00Z', '2026-03-01T10:00:09.999Z', '0:09'],
    ['2026-03-01T10:00:00Z', '2026-03-01T10:59:59Z', '59:59'],
    ['2026-03-01T10:00:00Z', '2026-03-01T11:00:00Z', '1:00:00'],
    ['2026-03-01T10:00:00Z', '2026-03-01T12:03:07Z', '2:03:07'],
    ['2026-03-01T10:00:00Z', '', '—'],
    ['', '2026-03-01T10:00:00Z', '—'],
    ['2026-03-01T10:00:00Z', undefined, '—'],
    ['not a date', '2026-03-01T10:00:00Z', '—'],
  ])('duration from %s to %s is %s', (started_at, finished_at, expected) => {
    expect(duration({ started_at, finished_at })).toBe(expected);
  });

  it.each<[number | undefined | null, string]>([
    [undefined, '—'],
    [null, '—'],
    [NaN, '—'],
    [0, '+0'],
    [-0.4, '+0'],
    [12.4, '+12'],
    [12.5, '+13'],
    [-7.6, '-8'],
    [-1, '-1'],
  ])('rating change %s reads %s', (delta, expected) => {
    expect(ratingDelta(delta)).toBe(expected);
  });

  it.each([
    [0, 0, 0],
    [59, 0, 0],
    [60, 0, 1],
    [3599, 0, 59],
    [3600, 1, 0],
    [7384, 2, 3],
  ])('%i seconds played is %ih %im', (seconds, h, m) => {
    expect(playtime(seconds)).toEqual({ h, m });
  });

  it('shows a start time in the locale and a dash for none', () => {
    const at = '2026-03-01T10:05:00Z';
    const en = shortDateTime(at, 'en');
    expect(en).toBe(new Intl.DateTimeFormat('en', { dateStyle: 'short', timeStyle: 'short' }).format(Date.parse(at)));
    expect(shortDateTime(at, 'zh-CN')).not.toBe(en);
    expect(shortDateTime('', 'en')).toBe('—');
  });

  it.each<[number | undefined, string]>([
    [1, 'gold'],
    [2, 'silver'],
    [3, 'bronze'],
    [4, ''],
    [0, ''],
    [undefined, ''],
  ])('rank %s has medal "%s"', (rank, medal) => {
    expect(medalOf(rank)).toBe(medal);
  });

  it.each([
    [0, [1]],
    [1, [1]],
    [3, [3, 2, 1]],
  ])('latest season %i offers %j', (latest, offered) => {
    expect(seasonsFrom(latest)).toEqual(offered);
  });
});

describe('totals and form', () => {
  const results = (outcomes: (string | 'left' | 'spectated' | 'aborted')[]) =>
    outcomes.map((o, i) => {
      const mine: Partial<GamePlayer> =
        o === 'left' ? { done: 'left' } : o === 'spectated' ? { spectator: true } : { result: { outcome: o } };
      return game({ game_id: `g${i}`, status: o === 'aborted' ? 'aborted' : 'finished' }, mine);
    });

  it('counts the loaded games when there is no summary, a game left as a loss', () => {
    const games = results(['win', 'left', 'loss', 'draw', 'spectated', 'aborted', 'win']);
    expect(totals(null, games, ME)).toEqual({ games: 7, wins: 2, losses: 2, draws: 1 });
  });

  it('takes the summary when there is one', () => {
    const summary = { games: 40, wins: 21, losses: 17, draws: 2, seconds: 0 };
    expect(totals(summary, results(['win']), ME)).toEqual({ games: 40, wins: 21, losses: 17, draws: 2 });
  });

  it('keeps the newest ten scored games, oldest first, a game left as it is', () => {
    // Newest first, as the service lists them: 14 scored games among unscored ones.
    const outcomes = ['left', 'win', 'spectated', 'draw', 'loss', 'win', 'aborted', 'win', 'loss', 'win', 'win', 'draw', 'loss', 'win', 'loss', 'win'];
    const form = recentForm(results(outcomes), ME);
    expect(form).toEqual(['draw', 'win', 'win', 'loss', 'win', 'win', 'loss', 'draw', 'win', 'left']);
  });

  it('has no form without scored games', () => {
    expect(recentForm(results(['spectated', 'aborted']), ME)).toEqual([]);
  });

  it('moves the history cursor to the start of the last game listed', () => {
    const games = [game({ started_at: '2026-03-02T00:00:00Z' }), game({ started_at: '2026-03-01T00:00:00Z' })];
    expect(cursorAfter(games)).toBe(Date.parse('2026-03-01T00:00:00Z'));
    expect(cursorAfter([])).toBe(0);
    expect(cursorAfter([game({ started_at: '' })])).toBe(0);
  });
});

describe('leaderboard loads', () => {
  const row = (user_id: string, rank: number): BoardRecord => ({ user_id, name: user_id, rank, rating: 1500, games: 5, wins: 3, losses: 2 });

  // Each request waits until the test answers it.
  function source(signedIn = true) {
    const calls: { kind: 'rpc' | 'open'; queue: string; season: number; offset: number; answer: (p: BoardPage) => void; fail: (e: unknown) => void }[] = [];
    const failures: unknown[] = [];
    const pending = (kind: 'rpc' | 'open', queue: string, season: number, offset: number) =>
      new Promise<BoardPage>((answer, fail) => calls.push({ kind, queue, season, offset, answer, fail }));
    const src: BoardSource = {
      signedIn: () => signedIn,
      rpc: (p) => {
        expect(p.limit).toBe(50);
        return pending('rpc', p.queue, p.season, p.offset);
      },
      open: (q, s, o) => pending('open', q, s, o),
      failed: (f) => failures.push(f),
    };
    return { src, calls, failures };
  }

  it('keeps the list of the queue chosen last when an earlier answer comes late', async () => {
    const { src, calls } = source();
    const board = useBoard(src);
    const first = board.load();
    calls[0]!.answer({ records: [row('a', 1)], me: [], season: 2 });
    await first;
    expect([board.season.value, board.latest.value]).toEqual([2, 2]);

    const to2v2 = board.pickQueue('2v2');
    const back = board.pickQueue('1v1');
    expect(calls.map((c) => [c.queue, c.season])).toEqual([['1v1', 0], ['2v2', 2], ['1v1', 2]]);
    calls[2]!.answer({ records: [row('one', 1)], me: [row('one', 1)], season: 2 });
    await back;
    calls[1]!.answer({ records: [row('two', 1)], me: [], season: 2 });
    await to2v2;
    expect(board.records.value.map((r) => r.user_id)).toEqual(['one']);
    expect(board.me.value?.user_id).toBe('one');
    expect(board.loading.value).toBe(false);
  });

  it('ignores a late failure of an earlier load', async () => {
    const { src, calls, failures } = source();
    const board = useBoard(src);
    const old = board.load();
    const fresh = board.pickSeason(1);
    calls[1]!.answer({ records: [row('a', 1)], season: 3 });
    await fresh;
    calls[0]!.fail(new Error('network_error'));
    await old;
    expect([board.failed.value, failures.length, board.records.value.length]).toEqual([false, 0, 1]);
  });

  it('appends a further page from the number shown and offers more only after a full page', async () => {
    const { src, calls } = source();
    const board = useBoard(src);
    const full = Array.from({ length: 50 }, (_, i) => row(`u${i}`, i + 1));
    const first = board.load();
    calls[0]!.answer({ records: full, me: [], season: 1 });
    await first;
    expect(board.more.value).toBe(true);
    const next = board.load(true);
    expect(calls[1]!.offset).toBe(50);
    calls[1]!.answer({ records: [row('last', 51)], me: [], season: 1 });
    await next;
    expect([board.records.value.length, board.more.value]).toEqual([51, false]);
  });

  it('asks the public address when signed out and keeps the list after a failure', async () => {
    const { src, calls, failures } = source(false);
    const board = useBoard(src);
    const first = board.load();
    expect(calls[0]!.kind).toBe('open');
    calls[0]!.answer({ records: [row('a', 1)], me: [], season: 4 });
    await first;
    const again = board.load(true);
    calls[1]!.fail(new Error('service_unavailable'));
    await again;
    expect([board.failed.value, failures.length, board.records.value.length, board.me.value]).toEqual([true, 1, 1, null]);
  });

  it('never lowers the latest season seen', async () => {
    const { src, calls } = source();
    const board = useBoard(src);
    const first = board.load();
    calls[0]!.answer({ records: [], season: 5 });
    await first;
    const past = board.pickSeason(2);
    calls[1]!.answer({ records: [], season: 0 });
    await past;
    expect([board.season.value, board.latest.value]).toEqual([2, 5]);
  });
});

// A local time as the service's date-time text, so the expected name holds in any time zone.
const at = (...parts: [number, number, number, number, number]) => new Date(...parts).toISOString();
const players = [{ name: 'Ann' }, { name: 'Watcher', spectator: true }, { name: 'Bob' }];

describe('replay file name', () => {
  const utf8 = (s: string) => new TextEncoder().encode(s).length;
  const start = at(2026, 11, 31, 23, 59);

  it.each<[string, ReplayNaming, string]>([
    ['start, map and the players, not the spectators', { game_id: 'g1', started_at: start, map_name: 'Dune', players }, 'kestrel_2026-12-31_23-59_Dune_Ann-Bob.json'],
    ['Chinese names kept', { game_id: 'g1', started_at: start, map_name: '冰雪 要塞', players: [{ name: '小明' }, { name: '阿花' }] }, 'kestrel_2026-12-31_23-59_冰雪_要塞_小明-阿花.json'],
    ['path separators and dots never make a path', { game_id: 'g1', map_name: '../../etc/passwd', players: [{ name: 'C:\\evil' }, { name: '..' }] }, 'kestrel_etc_passwd_C_evil.json'],
    ['control, quote, reserved and bidi characters become "_"', { game_id: 'g1', map_name: 'a\u0000b<c>:d"e|f?g*h\u202Ei\nj', players: [] }, 'kestrel_a_b_c_d_e_f_g_h_i_j.json'],
    ['an unreadable start is left out', { game_id: 'g1', started_at: 'soon', map_name: 'Dune', players: [] }, 'kestrel_Dune.json'],
    ['nothing readable falls back to the game id', { game_id: 'ab-12', players: [{ name: '///' }] }, 'kestrel_ab-12.json'],
    ['not even a game id', { game_id: '', map_name: '' }, 'kestrel_replay.json'],
  ])('%s', (_name, game, expected) => {
    expect(replayFileName(game)).toBe(expected);
  });

  it('bounds each part and the whole name in bytes, cutting whole characters only', () => {
    const many = Array.from({ length: 12 }, (_, i) => ({ name: `${'冰'.repeat(20)}${i}` }));
    const name = replayFileName({ game_id: 'g1', started_at: start, map_name: '雪'.repeat(200), players: many });
    expect(name.endsWith('.json')).toBe(true);
    expect(utf8(name)).toBeLessThanOrEqual(170);
    expect(name).not.toContain('\uFFFD');
    expect(name).not.toMatch(/[/\\\s]/);
    const [, date, time, map, who] = name.slice(0, -'.json'.length).split('_');
    expect([date, time]).toEqual(['2026-12-31', '23-59']);
    expect(utf8(map!)).toBeLessThanOrEqual(48);
    expect(map!.length).toBeGreaterThan(10);
    expect(who!.startsWith('冰')).toBe(true);
  });
});

describe('replay operations', () => {
  const text = new TextEncoder().encode('{"frames":[1,2,3]}');
  const packed = new Uint8Array(gzipSync(text, { level: 9 }));

  function deps(data: unknown) {
    const saved: { name: string; bytes: Uint8Array }[] = [];
    const launched: { digest: string; data: Uint8Array }[] = [];
    const d: ReplayDeps = {
      rpc: async (_id, payload) => {
        expect(payload.game_id).toBe('ab-12');
        return { data };
      },
      launchReplay: async (digest, bytes) => void launched.push({ digest, data: bytes }),
      save: async (name, bytes) => {
        saved.push({ name, bytes });
        return true;
      },
    };
    return { d, saved, launched };
  }

  it('saves a packed replay unpacked, an unpacked one as it came', async () => {
    for (const [bytes, expected] of [
      [packed, text],
      [text, text],
    ] as const) {
      const { d, saved } = deps(toBase64Url(bytes));
      expect(await saveReplay(d, { game_id: 'ab-12', started_at: at(2026, 2, 1, 12, 5), map_name: 'Dune', players })).toBe(true);
      expect(saved).toEqual([{ name: 'kestrel_2026-03-01_12-05_Dune_Ann-Bob.json', bytes: expected }]);
    }
  });

  it('plays the packed bytes with the game map', async () => {
    const { d, launched } = deps(toBase64Url(packed));
    await playReplay(d, { game_id: 'ab-12', map_sha256: 'cd'.repeat(32) });
    expect(launched).toEqual([{ digest: 'cd'.repeat(32), data: packed }]);
  });

  it.each([
    ['no data', undefined, 'not_found'],
    ['a gzip signature over garbage', toBase64Url(new Uint8Array([0x1f, 0x8b, 1, 2, 3, 4])), 'invalid_replay'],
  ])('refuses %s', async (_name, data, key) => {
    const { d, saved } = deps(data);
    await expect(saveReplay(d, { game_id: 'ab-12' })).rejects.toThrow(key);
    expect(saved).toEqual([]);
  });

  it('unpacks what it packed', async () => {
    expect(await gunzip(packed)).toEqual(text);
  });
});
