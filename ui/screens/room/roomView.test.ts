import { beforeEach, describe, expect, it } from 'vitest';
import { setLocale } from '../../services/catalogue';
import type { RoomState, Slot } from '../../services/roomState';
import {
  abortText,
  actionHint,
  bulkTargets,
  colorChoices,
  countryChoices,
  memberBadge,
  optionChips,
  readyWasReset,
  seatBadge,
  seatEditable,
  startChoices,
  systemLine,
  teamChoices,
  theaterLabel,
  visibleSeats,
  type ReadyWatch,
} from './roomView';

beforeEach(() => {
  setLocale('en');
});

const human = (user_id: string, more: Partial<Slot> = {}): Slot => ({ kind: 'human', user_id, ...more });
const ai = (more: Partial<Slot> = {}): Slot => ({ kind: 'ai', difficulty: 1, ...more });
const open: Slot = { kind: 'open' };
const closed: Slot = { kind: 'closed' };

function makeRoom(over: Partial<RoomState> = {}): RoomState {
  return {
    seq: 1,
    revision: 3,
    phase: 'open',
    mode: 'normal',
    game_mode: 1,
    host_id: 'h',
    build: 'b1',
    map: { sha256: 'a'.repeat(64), name: 'Lake', players: 6, coop_ais: 2, coop_players: [0, 5, 9] },
    slots: [human('h'), human('g'), open],
    members: [
      { user_id: 'h', name: 'Host', connected: true },
      { user_id: 'g', name: 'Guest', connected: true },
    ],
    ready: {},
    map_status: {},
    ...over,
  };
}

const values = (opts: { value: number }[]) => opts.map((o) => o.value);
const enabled = (opts: { value: number; disabled?: boolean }[]) => opts.filter((o) => !o.disabled).map((o) => o.value);

describe('who may edit a seat', () => {
  const room = makeRoom({ slots: [human('h'), human('g'), ai(), open] });
  it.each([
    ['own seat of a guest', room, 1, 'g', true],
    ["another's seat", room, 0, 'g', false],
    ['an AI seat for the host', room, 2, 'h', true],
    ['an AI seat for a guest', room, 2, 'g', false],
    ['an open seat', room, 3, 'h', false],
    ['own seat once the game starts', makeRoom({ ...room, phase: 'connecting' }), 0, 'h', false],
    ['own seat in a ranked room', makeRoom({ ...room, mode: 'ranked' }), 0, 'h', false],
    ['an AI seat in a ranked room', makeRoom({ ...room, mode: 'ranked' }), 2, 'h', false],
  ])('%s', (_name, r, index, me, want) => {
    expect(seatEditable(r, index, me)).toBe(want);
  });
});

describe('seat choice lists', () => {
  it.each([
    ['4 seated in mode 1', 1, 4, [-1, 0, 1, 2, 3]],
    ['4 seated in mode 2 (no teams)', 2, 4, [-1]],
    ['1 seated in mode 1', 1, 1, [-1, 0, 1]],
    ['40 seated are capped at 30 teams', 1, 40, [-1, ...Array.from({ length: 30 }, (_, i) => i)]],
  ])('teams: %s', (_name, game_mode, n, want) => {
    const slots = Array.from({ length: n }, (_, i) => human(`u${i}`));
    expect(values(teamChoices(makeRoom({ game_mode, slots })))).toEqual(want);
  });

  it('team labels count from 1', () => {
    expect(teamChoices(makeRoom()).map((o) => o.label)).toEqual(['None', '1', '2']);
  });

  it('colours in use by another seat are disabled with 8 or fewer seated, free with more', () => {
    const few = makeRoom({ slots: [human('h', { color: 1 }), human('g', { color: 2 }), ai({ color: 3 })] });
    expect(enabled(colorChoices(few, 1))).toEqual([-1, 0, 2, 4, 5, 6, 7]);
    const many = makeRoom({ slots: Array.from({ length: 9 }, (_, i) => human(`u${i}`, { color: i % 8 })) });
    expect(enabled(colorChoices(many, 0))).toEqual([-1, 0, 1, 2, 3, 4, 5, 6, 7]);
  });

  it('an open seat does not hold its stale colour or start', () => {
    const r = makeRoom({ slots: [human('h'), { kind: 'open', color: 4, start: 1 }] });
    expect(colorChoices(r, 0).find((o) => o.value === 4)?.disabled).toBe(false);
    expect(startChoices(r, 0).find((o) => o.value === 1)?.disabled).toBe(false);
  });

  it('starts offer Auto and the map positions, another seat\u2019s position disabled', () => {
    const r = makeRoom({ slots: [human('h', { start: 2 }), human('g', { start: -2 })] });
    const got = startChoices(r, 1);
    expect(values(got)).toEqual([-2, 0, 1, 2, 3, 4, 5]);
    expect(got.map((o) => o.label)).toEqual(['Auto', '1', '2', '3', '4', '5', '6']);
    expect(enabled(got)).toEqual([-2, 0, 1, 3, 4, 5]);
  });

  it('in co-op on a map of 6 with 2 co-op AIs: starts 1 to 4 and only the listed countries', () => {
    const r = makeRoom({ game_mode: 3 });
    expect(values(startChoices(r, 0))).toEqual([-2, 0, 1, 2, 3]);
    expect(values(countryChoices(r))).toEqual([-1, 0, 5, 9]);
  });

  it('countries come grouped by side, allies first, with random on top', () => {
    const got = countryChoices(makeRoom());
    expect(values(got)).toEqual([-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
    expect(got.map((o) => o.group ?? '')).toEqual(['', ...Array(5).fill('Allies'), ...Array(4).fill('Soviets'), 'Yuri']);
  });
});

describe('visible seats', () => {
  it('8 seats with 2 players and 6 open show the players and the first open seat', () => {
    const slots = [human('h'), open, human('g'), open, open, closed, open, open];
    expect(visibleSeats(slots, false)).toEqual([0, 1, 2]);
    expect(visibleSeats(slots, true)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
  });

  it('AI seats always show; without an open seat only the seated', () => {
    expect(visibleSeats([human('h'), closed, ai(), closed], false)).toEqual([0, 2]);
  });
});

describe('state badges', () => {
  const r = makeRoom({
    slots: [human('h'), human('g'), human('x'), human('d'), human('p'), ai()],
    members: [
      { user_id: 'h', name: 'H', connected: true },
      { user_id: 'g', name: 'G', connected: true },
      { user_id: 'x', name: 'X', connected: false },
      { user_id: 'd', name: 'D', connected: true },
      { user_id: 'p', name: 'P', connected: true },
    ],
    ready: { g: { revision: 3 }, x: { revision: 3 }, d: { revision: 2 } },
    map_status: { p: 'downloading', d: 'installed' },
  });
  it.each([
    ['host', 0, 'ready', 'room.host'],
    ['ready at this revision', 1, 'ready', 'room.readyState'],
    ['disconnected even when ready', 2, 'idle', 'room.disconnected'],
    ['ready at an older revision', 3, 'idle', 'room.notReady'],
    ['downloading the map', 4, 'pending', 'room.preparing'],
    ['AI', 5, 'ready', 'room.readyState'],
  ])('%s', (_name, index, tone, key) => {
    expect(seatBadge(r, r.slots![index]!)).toEqual({ tone, key });
  });

  it('a member who left the room counts as disconnected', () => {
    expect(memberBadge(r, 'gone', false).key).toBe('room.disconnected');
  });
});

describe('hints in words', () => {
  const base = {
    room: makeRoom(),
    hostView: true,
    ready: false,
    mapInstalled: true,
    resources: { ready: true },
    blockers: ['not_enough_players', 'players_not_ready'],
  };
  it.each([
    ['host: the blockers joined by a full-width semicolon', {}, 'At least 2 players are needed；Not everyone is ready'],
    ['host: nothing blocks', { blockers: [] }, ''],
    ['host: engine loading comes first', { resources: { ready: false, reason: 'loading' } }, 'The game engine must finish loading to start'],
    ['host: no game folder', { resources: { ready: false, reason: 'no_resources' } }, 'Choose the game folder to start'],
    ['host: engine missing', { resources: { ready: false, reason: 'no_executable' } }, 'The game engine is not ready; check the settings'],
    ['host: nothing once the game starts', { room: makeRoom({ phase: 'connecting' }) }, ''],
    ['guest: waits for the map', { hostView: false, mapInstalled: false }, 'Wait for the map download to finish'],
    ['guest: nothing when ready', { hostView: false, ready: true, mapInstalled: false }, ''],
    ['guest: game folder before map', { hostView: false, mapInstalled: false, resources: { ready: false, reason: 'no_resources' } }, 'Choose the game folder to start'],
    ['guest: all set', { hostView: false }, ''],
  ])('%s', (_name, over, want) => {
    expect(actionHint({ ...base, ...over })).toBe(want);
  });

  it('reads in Chinese too', () => {
    setLocale('zh-CN');
    const text = actionHint({ ...base, blockers: ['player_disconnected', 'map_mismatch'] });
    expect(text.split('；')).toHaveLength(2);
    expect(text).not.toContain('blockers.');
  });
});

describe('abort and system texts', () => {
  it.each([
    ['a known code', { code: 'start_timeout', message: 'x' }, 'a player did not connect in time'],
    ['an unknown code', { code: 'odd_thing', message: 'x' }, 'odd_thing'],
    ['only a message', { message: 'engine crashed' }, 'engine crashed'],
    ['nothing', {}, ''],
  ])('%s', (_name, e, want) => {
    expect(abortText(e)).toBe(want);
  });

  it('a failed start line reads its code as an abort reason', () => {
    expect(systemLine('start_failed', 'start_cancelled')).toBe('Start failed: a player cancelled the start');
    expect(systemLine('joined', 'Ann')).toBe('Ann joined');
  });
});

describe('ready reset notice', () => {
  const base: ReadyWatch = {
    phaseBefore: 'open',
    phaseNow: 'open',
    revisionBefore: 3,
    revisionNow: 4,
    host: false,
    readyBefore: true,
    readyNow: false,
    lastSeatChange: 0,
    now: 100_000,
  };
  it.each([
    ['a guest loses the mark to the host\u2019s change', {}, true],
    ['own seat change 2 s ago', { lastSeatChange: 98_000 }, false],
    ['own seat change 4 s ago', { lastSeatChange: 96_000 }, true],
    ['the host', { host: true }, false],
    ['was not ready', { readyBefore: false }, false],
    ['still ready', { readyNow: true }, false],
    ['same revision (unready by hand)', { revisionNow: 3 }, false],
    ['the game starts', { phaseNow: 'connecting' }, false],
  ])('%s', (_name, over, want) => {
    expect(readyWasReset({ ...base, ...over })).toBe(want);
  });
});

describe('bulk seat actions', () => {
  const slots = [human('h'), open, closed, ai(), open, closed];
  it.each([
    ['open works on the closed seats', 'open', [2, 5]],
    ['close works on the open seats', 'closed', [1, 4]],
    ['fill with AI works on the open seats', 'ai:0', [1, 4]],
  ])('%s', (_name, choice, want) => {
    expect(bulkTargets(slots, choice)).toEqual(want);
  });
});

describe('small readings', () => {
  it.each([
    ['snow', 'Snow'],
    ['NEWURBAN', 'New urban'],
    ['Marsh', 'Marsh'],
    ['', '—'],
  ])('theater %j', (raw, want) => {
    expect(theaterLabel(raw)).toBe(want);
  });

  it('option chips list the enabled ones first, each group in table order', () => {
    const chips = optionChips({ crates: true, bases: true, short_game: false, credits: 5000 });
    expect(chips.slice(0, 3)).toEqual([
      { key: 'bases', on: true },
      { key: 'crates', on: true },
      { key: 'short_game', on: false },
    ]);
    expect(chips).toHaveLength(11);
  });
});
