import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { useSessionStore } from '../services/session';
import { useConfirmStore } from '../app/confirm';
import { setEngineAdapter, type Campaign } from './adapter';
import { fakeAdapter } from './fake-adapter';
import { CAMPAIGN_PROGRESS_KEY, ENGINE_GONE_KEY, LAST_GAME_KEY, useGameStore } from './game';
import { useLastGameStore } from './lastGame';
import { useRejoinStore } from './rejoin';

type Answer = unknown | ((payload: Record<string, unknown>) => unknown);

let fake: ReturnType<typeof fakeAdapter>;
let session: ReturnType<typeof useSessionStore>;
let calls: [string, Record<string, unknown>][];
let answers: Record<string, Answer>;
let fetches: { url: string; init: RequestInit }[];

const SPAWN = { spawn_ini: '[Settings]\nScenario=a.map\n', scenario: 'a.map', map: { sha256: 'ab'.repeat(32) } };
const RELAY = { service_url: 'http://127.0.0.1:9/relay', token: 'tok', match_id: 'm-1' };

function called(id: string) {
  return calls.filter(([c]) => c === id).map(([, p]) => p);
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  setActivePinia(createPinia());
  fake = fakeAdapter();
  setEngineAdapter(fake.adapter);
  calls = [];
  answers = { 'game.spawn': SPAWN, 'game.active': {} };
  fetches = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      fetches.push({ url, init });
      return new Response('{}');
    }),
  );
  session = useSessionStore();
  Object.assign(session, {
    rpc: vi.fn(async (id: string, payload: Record<string, unknown>) => {
      calls.push([id, payload]);
      const a = answers[id];
      return typeof a === 'function' ? (a as (p: Record<string, unknown>) => unknown)(payload) : (a ?? {});
    }),
  });
});

afterEach(() => {
  session.dispose();
  setEngineAdapter(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function play(game: ReturnType<typeof useGameStore>, start: Promise<void>, exit: number) {
  // The store starts its run only after a few awaits, so the count is still the old one here.
  const run = await fake.run(fake.runs.length);
  expect(game.phase).toBe('running');
  run.status('Frame 1');
  expect(game.status).toBe('Frame 1');
  run.exit(exit);
  await start;
}

describe('an online game from game.spawn to its end', () => {
  it.each([
    [0, 'finished', 'spawn:finished', ''],
    [10, 'finished', 'exit 10', ''],
    [11, 'finished', 'exit 11', ''],
    [13, 'finished', 'exit 13', ''],
    [7, 'error', 'Frame 1', 'engine_failed'],
    [-1, 'error', 'Frame 1', 'engine_failed'],
  ])('exit %i ends in %s', async (code, phase, status, error) => {
    const game = useGameStore();
    fake.replays.set('0a-1', new Uint8Array([1, 2, 3]));
    await play(game, game.launch('0a-1'), code);
    expect([game.phase, game.status, game.error]).toEqual([phase, status, error]);
    expect(fake.adapter.launch).toHaveBeenCalledWith(SPAWN.spawn_ini, 'a.map', SPAWN.map.sha256, '0a-1');
    expect(called('game.spawn')).toEqual([{ game_id: '0a-1', offline: true }]);
    // A failed game is cancelled on the service; every game's replay goes up once.
    expect(called('game.cancel')).toEqual(error ? [{ game_id: '0a-1' }] : []);
    await vi.waitFor(() => expect(called('replay.upload')).toEqual([{ game_id: '0a-1', data: 'AQID' }]));
  });

  it('stopped by the user, the killed engine ends in finished, not error', async () => {
    const game = useGameStore();
    const start = game.launch('0b');
    await fake.run();
    game.stop();
    await start;
    expect([game.phase, game.error]).toEqual(['finished', '']);
    expect(called('game.cancel')).toEqual([]);
  });

  it('a launch while a game runs is ignored', async () => {
    const game = useGameStore();
    const first = game.launch('0c');
    await fake.run();
    await game.launch('0d');
    await game.launchMenu();
    expect(game.gameId).toBe('0c');
    expect(fake.runs).toHaveLength(1);
    expect(called('game.spawn')).toHaveLength(1);
    fake.runs[0]!.exit(0);
    await first;
  });

  it('a host refusal that is no error key shows launch_failed; a key passes through', async () => {
    const game = useGameStore();
    fake.failStartWith('invalid scenario name');
    await game.launch('0e');
    expect([game.phase, game.error]).toEqual(['error', 'launch_failed']);
    fake.failStartWith('map_missing');
    await game.launch('0e');
    expect(game.error).toBe('map_missing');
  });

  it('without game files the launch fails with the readiness reason and starts nothing', async () => {
    fake.setStatus({ ready: false, reason: 'no_resources', detail: '/games/x' });
    const game = useGameStore();
    await game.launch('0f');
    expect([game.phase, game.error]).toEqual(['error', 'no_resources']);
    expect(fake.runs).toHaveLength(0);
  });

  it('retries game.spawn on network_error after 1000 ms and then 3000 ms', async () => {
    vi.useFakeTimers();
    let tries = 0;
    answers['game.spawn'] = () => {
      if (++tries < 3) throw new TypeError('Failed to fetch');
      return SPAWN;
    };
    const game = useGameStore();
    const start = game.launch('0a');
    await vi.advanceTimersByTimeAsync(999);
    expect(tries).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(tries).toBe(2);
    await vi.advanceTimersByTimeAsync(2999);
    expect([tries, fake.runs.length]).toEqual([2, 0]);
    await vi.advanceTimersByTimeAsync(1);
    expect(tries).toBe(3);
    await vi.waitFor(() => expect(game.phase).toBe('running'));
    fake.runs[0]!.exit(0);
    await start;
    expect(game.phase).toBe('finished');
  });
});

describe('relayed games', () => {
  it('a quit while the service holds the game keeps it for a rejoin, which then asks to take over', async () => {
    answers['game.spawn'] = { ...SPAWN, offline: RELAY };
    answers['game.active'] = { game: { game_id: '0a', map_name: 'Dune' } };
    answers['game.rejoin'] = SPAWN;
    const game = useGameStore();
    fake.replays.set('0a', new Uint8Array([1]));
    await play(game, game.launch('0a'), 0);
    expect(game.phase).toBe('finished');
    expect(game.offline).toBe(true);
    // The engine got no game id: nothing to keep for a service that never sees the game.
    expect(fake.adapter.launch).toHaveBeenCalledWith(SPAWN.spawn_ini, 'a.map', SPAWN.map.sha256, '');
    expect(localStorage.getItem(ENGINE_GONE_KEY)).toBe('0a');
    expect(fetches.filter((f) => f.url.endsWith('/v1/commands'))).toEqual([]);
    expect(called('replay.upload')).toEqual([]);

    game.reset();
    session.session = { user_id: 'u1' } as never;
    const rejoin = useRejoinStore();
    await rejoin.check();
    expect(rejoin.prompting).toBe(true);
    await rejoin.back();
    expect(called('game.rejoin')).toEqual([{ game_id: '0a', build: 'abc123.net', takeover: true }]);
    expect(sessionStorage.getItem(LAST_GAME_KEY)).toBe('0a');
    // The new launch clears the mark.
    expect(localStorage.getItem(ENGINE_GONE_KEY)).toBeNull();
  });

  it.each([
    ['won, from the answer', { ...SPAWN, offline: RELAY }, 10, { match_id: 'm-1', result: 'won' }],
    [
      'lost, from the spawn text',
      { ...SPAWN, spawn_ini: '[Settings]\nX=1\n[Relay]\nServiceUrl= http://127.0.0.1:9/relay \nToken=tok\nMatchId=m-1\n[Other]\nToken=no\n' },
      11,
      { match_id: 'm-1', result: 'lost' },
    ],
    ['crashed, from the answer', { ...SPAWN, offline: RELAY }, 7, { match_id: 'm-1' }],
  ])('%s: the finish command goes to the relay', async (_name, answer, code, payload) => {
    answers['game.spawn'] = answer;
    const game = useGameStore();
    await play(game, game.launch('0a'), code);
    const finish = fetches.filter((f) => f.url === 'http://127.0.0.1:9/relay/v1/commands');
    expect(finish).toHaveLength(1);
    const body = JSON.parse(String(finish[0]!.init.body));
    expect(body).toMatchObject({ operation: 'finish', payload });
    expect(body.payload).toEqual(payload);
    expect((finish[0]!.init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(localStorage.getItem(ENGINE_GONE_KEY)).toBeNull();
  });

  it('keeps the relay alive every 150 s while the game runs, and stops after', async () => {
    vi.useFakeTimers();
    answers['game.spawn'] = { ...SPAWN, offline: RELAY };
    const game = useGameStore();
    const start = game.launch('0a');
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(300000);
    const alive = () => fetches.filter((f) => f.url.includes('/v1/events?after=9007199254740991'));
    expect(alive()).toHaveLength(2);
    fake.runs[0]!.exit(10);
    await start;
    await vi.advanceTimersByTimeAsync(300000);
    expect(alive()).toHaveLength(2);
  });
});

describe('campaign missions', () => {
  const campaign: Campaign = {
    id: 'allied',
    name: 'Allies',
    description: '',
    debug_only: false,
    missions: [
      { scenario: 'all01.map', name: 'One' },
      { scenario: 'all02.map', name: 'Two' },
    ],
  };

  it('builds the spawn text line by line, and a won mission unlocks the next', async () => {
    const game = useGameStore();
    await play(game, game.launchCampaign({ campaign, mission: 0, difficulty: 0, speed: 4 }), 10);
    expect(fake.adapter.launch).toHaveBeenCalledWith(
      '[Settings]\nIsSinglePlayer=Yes\nScenario=all01.map\nCampaignID=-1\nGameSpeed=4\nDifficultyModeHuman=0\nDifficultyModeComputer=2\n',
      'all01.map',
      '',
      '',
    );
    expect(game.campaignReport).toEqual({ result: 'won', exit_code: 10 });
    expect(JSON.parse(localStorage.getItem(CAMPAIGN_PROGRESS_KEY)!)).toEqual({ allied: ['all01.map'] });

    // A lost mission records nothing more; a broken stored value counts as empty.
    await play(game, game.launchCampaign({ campaign, mission: 1, difficulty: 2, speed: 6 }), 11);
    expect(JSON.parse(localStorage.getItem(CAMPAIGN_PROGRESS_KEY)!)).toEqual({ allied: ['all01.map'] });
    localStorage.setItem(CAMPAIGN_PROGRESS_KEY, '{broken');
    await play(game, game.launchCampaign({ campaign, mission: 1, difficulty: 1, speed: 6 }), 10);
    expect(JSON.parse(localStorage.getItem(CAMPAIGN_PROGRESS_KEY)!)).toEqual({ allied: ['all02.map'] });
    expect(calls).toEqual([]);
  });
});

describe('replays and the menu', () => {
  it.each([
    [0, 'finished', ''],
    [-1, 'error', 'replay_failed'],
    [11, 'error', 'replay_failed'],
  ])('a replay ending with %i ends in %s', async (code, phase, error) => {
    const game = useGameStore();
    fake.maps.set('cd'.repeat(32), new Uint8Array([1]));
    await play(game, game.launchReplay('cd'.repeat(32), new Uint8Array([31, 139])), code);
    expect([game.phase, game.error, game.replay]).toEqual([phase, error, true]);
  });

  it('a replay whose map cannot be had fails with map_missing', async () => {
    answers['map.get'] = { byte_length: 4 };
    answers['map.download'] = { data: '', complete: true };
    const game = useGameStore();
    await game.launchReplay('cd'.repeat(32), new Uint8Array([31, 139]));
    expect([game.phase, game.error]).toEqual(['error', 'map_missing']);
  });

  it('the engine menu runs with the menu flag and reset goes back to idle, only once it ended', async () => {
    const game = useGameStore();
    const start = game.launchMenu();
    game.reset();
    expect(game.phase).toBe('spawning');
    await fake.run();
    expect(game.menu).toBe(true);
    game.reset();
    expect(game.phase).toBe('running');
    fake.runs[0]!.exit(0);
    await start;
    game.reset();
    expect([game.phase, game.menu, game.status]).toEqual(['idle', false, '']);
  });
});

describe('init', () => {
  it('asks for the build identity again when the first answer was unknown, and shares one run', async () => {
    vi.mocked(fake.adapter.buildIdentity).mockResolvedValueOnce('unknown');
    const game = useGameStore();
    await Promise.all([game.init(), game.init()]);
    expect(fake.adapter.init).toHaveBeenCalledTimes(1);
    expect(fake.adapter.buildIdentity).toHaveBeenCalledTimes(2);
    expect([game.build, game.initialized, game.resources.ready]).toEqual(['abc123.net', true, true]);
  });
});

describe('the game files digest', () => {
  const A = 'aa'.repeat(32);
  const B = 'bb'.repeat(32);

  it('follows the game folder: asked once ready, again when the folder changes, gone when it is lost', async () => {
    let answer = A;
    vi.mocked(fake.adapter.filesDigest).mockImplementation(async () => ({ sha256: answer, files: 9, bytes: 10, computedAt: 5 }));
    const game = useGameStore();
    await game.init();
    await vi.waitFor(() => expect(game.files?.sha256).toBe(A));
    // Another folder chosen: the readiness record is read again, and the digest with it.
    answer = B;
    game.refreshResources();
    await vi.waitFor(() => expect(game.files?.sha256).toBe(B));
    fake.setStatus({ ready: false, reason: 'no_resources' });
    const asked = vi.mocked(fake.adapter.filesDigest).mock.calls.length;
    game.refreshResources();
    await vi.waitFor(() => expect(game.files).toBeNull());
    expect(vi.mocked(fake.adapter.filesDigest).mock.calls.length).toBe(asked);
  });

  it('answers the last question last: a slow first answer never overwrites a newer one', async () => {
    type Digest = { sha256: string; files: number; bytes: number; computedAt: number };
    let release!: (d: Digest) => void;
    vi.mocked(fake.adapter.filesDigest)
      .mockImplementationOnce(() => new Promise<Digest>((resolve) => (release = resolve)))
      .mockImplementationOnce(async () => ({ sha256: B, files: 1, bytes: 1, computedAt: 2 }));
    const game = useGameStore();
    // The folder becomes ready: the store asks by itself, and that answer is slow.
    game.resources = { ready: true };
    await vi.waitFor(() => expect(fake.adapter.filesDigest).toHaveBeenCalledTimes(1));
    const second = game.refreshFiles();
    release({ sha256: A, files: 1, bytes: 1, computedAt: 1 });
    expect(await second).toBe(B);
    expect(game.files?.sha256).toBe(B);
    expect(fake.adapter.filesDigest).toHaveBeenCalledTimes(2);
  });
});

describe('lastGame.check', () => {
  const running = { game_id: 'g1', status: 'running' };
  const bare = { game_id: 'g1', status: 'finished' };
  const full = { ...bare, result: { outcome: 'win' } };
  const other = { user_id: 'u2', result: { outcome: 'win' } };
  const mine = (own: object) => ({ ...bare, players: [other, { user_id: 'u1', ...own }] });
  const theirs = { ...bare, players: [other, { user_id: 'u1', result: null }] };
  beforeEach(() => {
    session.session = { user_id: 'u1' } as never;
  });

  it.each([
    ['still running after five tries shows nothing', [running, running, running, running, running], null, 5],
    ['finished on the fifth try is shown whatever its fields', [running, running, bare, bare, bare], bare, 5],
    ['finished with an outcome is shown at once', [full], full, 1],
    ['not yet listed, then spectated', [null, { ...bare, spectator: true }], { ...bare, spectator: true }, 2],
    // The history's shape: each player's own result sits in `players`.
    ['own player entry with an outcome is shown at once', [mine({ result: { outcome: 'loss' } })], mine({ result: { outcome: 'loss' } }), 1],
    ['own player left', [running, mine({ done: 'left' })], mine({ done: 'left' }), 2],
    ["only another player's outcome waits", [theirs, theirs, mine({ result: { outcome: 'win' } })], mine({ result: { outcome: 'win' } }), 3],
  ])('%s', async (_name, seq, shown, tries) => {
    vi.useFakeTimers();
    let n = 0;
    answers['stats.history'] = () => {
      const g = seq[Math.min(n++, seq.length - 1)];
      return { games: g ? [{ game_id: 'other', status: 'finished', result: { outcome: 'win' } }, g] : [] };
    };
    const last = useLastGameStore();
    last.started('g1');
    const check = last.check();
    await vi.advanceTimersByTimeAsync(20000);
    await check;
    expect(last.result).toEqual(shown);
    expect(called('stats.history')).toHaveLength(tries);
    expect(called('stats.history')[0]).toEqual({ user_id: '', before: 0, limit: 10 });
  });

  it('an aborted game is dismissed', async () => {
    answers['stats.history'] = { games: [{ game_id: 'g1', status: 'aborted' }] };
    const last = useLastGameStore();
    last.started('g1');
    await last.check();
    expect([last.id, last.result, sessionStorage.getItem(LAST_GAME_KEY)]).toEqual(['', null, null]);
  });
});

describe('rejoin', () => {
  beforeEach(() => {
    session.session = { user_id: 'u1' } as never;
    answers['game.active'] = { game: { game_id: 'g9', node: '', map_name: 'Dune', left_seconds: 90 } };
  });

  it('prompts once per game id, and a failed rejoin keeps the prompt with its key', async () => {
    const rejoin = useRejoinStore();
    await rejoin.check();
    expect(rejoin.prompting).toBe(true);
    rejoin.close();
    await rejoin.check();
    expect(rejoin.prompting).toBe(false);

    answers['game.rejoin'] = () => {
      throw new Error('unknown_match');
    };
    await rejoin.back();
    expect([rejoin.error, rejoin.prompting, rejoin.active, rejoin.busy]).toEqual(['unknown_match', true, null, false]);
    expect(called('game.rejoin')[0]).toEqual({ game_id: 'g9', build: 'abc123.net', takeover: false });
  });

  it('is skipped while a game runs', async () => {
    const game = useGameStore();
    const start = game.launchMenu();
    await fake.run();
    await useRejoinStore().check();
    expect(called('game.active')).toEqual([]);
    fake.runs[0]!.exit(0);
    await start;
  });

  // The service names the game that has just started as the active one: asked just before the
  // start, the answer must not offer to give that game up.
  it.each([
    ['spawning', false],
    ['running', true],
  ])('an answer arriving once a game is %s is dropped', async (_phase, started) => {
    let answer!: (v: unknown) => void;
    answers['game.active'] = () => new Promise((resolve) => (answer = resolve));
    const rejoin = useRejoinStore();
    const game = useGameStore();
    const checked = rejoin.check();
    const start = game.launch('g9');
    if (started) await fake.run();
    answer({ game: { game_id: 'g9', node: '', map_name: 'Dune', left_seconds: 300 } });
    await checked;
    expect([rejoin.active, rejoin.prompting]).toEqual([null, false]);
    expect(await rejoin.giveUp(false)).toBe(true);
    expect(called('game.abandon')).toEqual([]);
    (await fake.run()).exit(10);
    await start;
    expect(game.phase).toBe('finished');
  });

  it.each([
    [false, false, []],
    [true, true, [{ game_id: 'g9' }]],
  ])('giving up when the confirmation answers %s', async (yes, answer, abandoned) => {
    const rejoin = useRejoinStore();
    const confirm = useConfirmStore();
    await rejoin.check();
    const given = rejoin.giveUp();
    expect(confirm.pending).toMatchObject({ danger: true });
    confirm.pending!.answer(yes);
    expect(await given).toBe(answer);
    expect(called('game.abandon')).toEqual(abandoned);
    expect(rejoin.active === null).toBe(yes);
  });

  it('clearForNewGame asks only when a game is held, and gives it up without asking twice', async () => {
    const rejoin = useRejoinStore();
    const confirm = useConfirmStore();
    const cleared = rejoin.clearForNewGame();
    await vi.waitFor(() => expect(confirm.pending).not.toBeNull());
    confirm.pending!.answer(true);
    expect(await cleared).toBe(true);
    expect(called('game.abandon')).toEqual([{ game_id: 'g9' }]);
    expect(confirm.pending).toBeNull();
    answers['game.active'] = {};
    expect(await rejoin.clearForNewGame()).toBe(true);
  });
});
