import { afterEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { fakeRealtime, type RealtimeSocket } from './fake-realtime';
import { fakeGameSession } from '../game/fake-adapter';
import { useAttentionStore } from '../desktop/attention';
import { Op, ROOM_KEY, startBlockers, useRoomStore, type RoomState, type Slot } from './room';
import { useNodeStore } from './session';

const rt = fakeRealtime();
const ROOM = 'r1.a';

// Each test's store lives on beside the next test's (a fresh Pinia each): leave its room, so that
// its watchers never answer a later test's game session.
const rooms: ReturnType<typeof useRoomStore>[] = [];

afterEach(() => {
  vi.useRealTimers();
  for (const r of rooms.splice(0)) r.reset();
  vi.restoreAllMocks();
});

type GameOptions = Parameters<typeof fakeGameSession>[0];

function state(seq: number, over: Partial<RoomState> = {}): RoomState {
  return {
    seq,
    revision: 1,
    phase: 'open',
    name: 'Room',
    build: 'b1',
    host_id: 'me',
    game_mode: 1,
    slots: [
      { kind: 'human', user_id: 'me', team: -1 },
      { kind: 'human', user_id: 'u2', team: -1 },
    ],
    members: [
      { user_id: 'me', name: 'Me', connected: true },
      { user_id: 'u2', name: 'Two', connected: true },
    ],
    ready: { u2: { revision: 1 } },
    ...over,
  };
}

function deliver(sock: RealtimeSocket, op: number, payload: unknown, matchId = ROOM) {
  sock.onmatchdata({ match_id: matchId, op_code: op, data: new TextEncoder().encode(JSON.stringify(payload)) });
}

async function inRoom(over: GameOptions = {}) {
  const session = await rt.online('me');
  const { log, knowFiles, host } = await fakeGameSession(over);
  const alerts: [string, string | undefined, boolean | undefined][] = [];
  vi.spyOn(useAttentionStore(), 'alert').mockImplementation((a, b, f) => void alerts.push([a, b, f]));
  const store = useRoomStore();
  rooms.push(store);
  await store.join(ROOM, 'pw');
  const sock = rt.socket();
  return { store, sock, log, alerts, session, knowFiles, host };
}

describe('room state', () => {
  it('drops a state with a lower seq and keeps the newest 200 chat entries', async () => {
    const { store, sock } = await inRoom();
    expect(sock.named('joinMatch')[0]).toEqual(['joinMatch', ROOM, undefined, { build: 'b1', password: 'pw' }]);
    expect(JSON.parse(sessionStorage.getItem(ROOM_KEY)!)).toEqual({ id: ROOM, pass: 'pw' });
    deliver(sock, Op.State, state(5, { name: 'five' }));
    deliver(sock, Op.State, state(4, { name: 'four' }));
    deliver(sock, Op.State, state(6, { name: 'six' }), 'other.a');
    expect(store.room?.name).toBe('five');

    const chat = Array.from({ length: 201 }, (_, i) => ({ user_id: 'u2', name: 'Two', text: `c${i}` }));
    deliver(sock, Op.State, state(6, { chat }));
    expect(store.chat).toHaveLength(200);
    expect(store.chat[0]?.text).toBe('c1');
    deliver(sock, Op.ChatMessage, { system: 'joined', text: 'Three' });
    expect(store.chat).toHaveLength(200);
    expect(store.chat.at(-1)).toEqual({ system: 'joined', text: 'Three' });
  });

  it('starts the game once for a "connecting" state, even when it comes again', async () => {
    const { sock, log, alerts } = await inRoom();
    deliver(sock, Op.State, state(2, { phase: 'connecting', game_id: 'g-1' }));
    deliver(sock, Op.State, state(3, { phase: 'connecting', game_id: 'g-1' }));
    deliver(sock, Op.GameStarted, { game_id: 'g-1' });
    expect(log).toEqual(['started g-1', 'launch g-1']);
    expect(alerts).toEqual([['The game is starting', 'Room', true]]);
    deliver(sock, Op.GameEnded, { game_id: 'g-1', status: 'aborted' });
    deliver(sock, Op.GameEnded, { game_id: 'g-1', status: 'finished' });
    await vi.waitFor(() => expect(log).toEqual(['started g-1', 'launch g-1', 'upload g-1']));
  });

  it.each([
    ['Kicked', Op.Kicked, {}, 'kicked'],
    ['RoomClosed with a reason', Op.RoomClosed, { reason: 'host_left' }, 'host_left'],
    ['RoomClosed without one', Op.RoomClosed, {}, 'empty'],
  ])('%s closes the room and forgets it', async (_, op, payload, reason) => {
    const { store, sock } = await inRoom();
    deliver(sock, op, payload);
    expect([store.closed, store.roomId, store.remembered()]).toEqual([reason, '', null]);
  });
});

describe('requests', () => {
  it('an Error for op 8 fails the waiting start with its code; with no waiting request it sets lastError', async () => {
    const { store, sock } = await inRoom();
    deliver(sock, Op.State, state(1));
    const starting = store.start();
    await vi.waitFor(() => expect(sock.matchData(Op.Start)).toEqual([{ build: 'b1', map_sha256: '' }]));
    deliver(sock, Op.Error, { op: 8, code: 'start_failed' });
    await expect(starting).rejects.toThrow('start_failed');
    deliver(sock, Op.Error, { op: 8, code: 'not_in_room' });
    expect(store.lastError).toBe('not_in_room');
  });

  it('a start refused by the service fails with "start_rejected" and keeps the reasons', async () => {
    const { store, sock } = await inRoom();
    const starting = store.start();
    await vi.waitFor(() => expect(sock.matchData(Op.Start)).toHaveLength(1));
    deliver(sock, Op.StartRejected, { reasons: ['players_not_ready'] });
    await expect(starting).rejects.toThrow('start_rejected');
    expect(store.rejected).toEqual(['players_not_ready']);
  });

  it('a start without game files fails at once with their reason', async () => {
    const { store, sock } = await inRoom({ resources: { ready: false, reason: 'no_executable' } });
    await expect(store.start()).rejects.toThrow('no_executable');
    expect(sock.matchData(Op.Start)).toEqual([]);
  });

  it.each([
    ['setReady', 6000, (s: ReturnType<typeof useRoomStore>) => s.setReady(true)],
    ['start', 10_000, (s: ReturnType<typeof useRoomStore>) => s.start()],
  ])('%s times out after %i ms and asks for the state again', async (_, ms, act) => {
    vi.useFakeTimers();
    const { store, sock } = await inRoom();
    deliver(sock, Op.State, state(1));
    const result = act(store).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(sock.matchData(Op.Sync)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe('request_timeout');
    expect(sock.matchData(Op.Sync)).toEqual([{}]);
  });

  it('confirms a request only by a newer state that shows its effect', async () => {
    const { store, sock } = await inRoom();
    deliver(sock, Op.State, state(3));
    let done = false;
    const readying = store.setReady(true).then(() => (done = true));
    await vi.waitFor(() =>
      expect(sock.matchData(Op.Ready)).toEqual([{ ready: true, revision: 1, build: 'b1', map_sha256: '' }]),
    );
    deliver(sock, Op.State, state(3, { ready: { me: { revision: 1 } } }));
    deliver(sock, Op.State, state(4, { ready: { me: { revision: 0 } } }));
    await Promise.resolve();
    expect(done).toBe(false);
    deliver(sock, Op.State, state(5, { ready: { me: { revision: 1 } } }));
    await readying;
    expect(store.ready).toBe(true);

    const kicking = store.kick('u2');
    await vi.waitFor(() => expect(sock.matchData(Op.Kick)).toEqual([{ user_id: 'u2' }]));
    deliver(sock, Op.State, state(6, { members: [{ user_id: 'me', name: 'Me', connected: true }] }));
    await kicking;
  });

  it('a send that fails without a key fails the request with "network_error"', async () => {
    const { store, sock } = await inRoom();
    sock.answers.sendMatchState = () => Promise.reject(new Error('socket closed'));
    await expect(store.takeSlot(1)).rejects.toThrow('network_error');
  });
});

describe('joining', () => {
  async function twoNodes(linked: boolean, answer: boolean) {
    const session = await rt.online('me');
    const { log } = await fakeGameSession();
    session.config = { linked };
    const nodes = useNodeStore();
    nodes.nodes = [
      { name: 'a', url: 'http://a.test' },
      { name: 'b', url: 'http://b.test' },
    ];
    nodes.use(nodes.nodes[0]!);
    const store = useRoomStore();
    await store.join(ROOM);
    const asked: string[] = [];
    const watcher = setInterval(() => {
      const ask = nodes.switchAsk;
      if (ask) {
        asked.push(ask.node);
        ask.answer(answer);
      }
    }, 5);
    const result = await store.join('r2.b').then(
      () => 'joined',
      (e: Error) => e.message,
    );
    clearInterval(watcher);
    return { store, nodes, asked, result, log };
  }

  it.each([
    ['a reload into the room uses the password remembered for it', ROOM, 'kept'],
    ['another room takes the password given', 'r2.a', 'given'],
  ])('entering: %s, starts the game session first and joins once', async (_, id, sent) => {
    const session = await rt.online('me');
    const { game } = await fakeGameSession({ start: false });
    sessionStorage.setItem(ROOM_KEY, JSON.stringify({ id: ROOM, pass: 'kept' }));
    const store = useRoomStore();
    rooms.push(store);
    await store.enter(id, 'given');
    expect(game.initialized).toBe(true);
    const sock = rt.socket();
    expect(sock.named('joinMatch')).toEqual([['joinMatch', id, undefined, { build: 'b1', password: sent }]]);
    // Already in it (the screen opened again): no second join.
    await store.enter(id, 'other');
    expect(sock.named('joinMatch')).toHaveLength(1);
    expect(session.userId).toBe('me');
  });

  it('a room of another node asks first; no leaves the user where they were', async () => {
    const { store, nodes, asked, result } = await twoNodes(false, false);
    expect([asked, result, store.roomId, nodes.node]).toEqual([['b'], 'node_switch_declined', ROOM, 'a']);
  });

  it('with linked nodes moves without asking, leaving the room first', async () => {
    const { store, nodes, asked, result } = await twoNodes(true, false);
    expect([asked, result, store.roomId, nodes.node]).toEqual([[], 'joined', 'r2.b', 'b']);
    expect(rt.fake.sockets.some((s) => (s as RealtimeSocket).named?.('leaveMatch').length)).toBe(true);
  });

  it('a failed join maps "match not found" to "room_unavailable" and restores the room id', async () => {
    const { store, sock } = await inRoom();
    sock.answers.joinMatch = () => Promise.reject(new Error('Match not found'));
    await expect(store.join('gone.a')).rejects.toThrow('room_unavailable');
    expect(store.roomId).toBe('');
  });

  it('joins again after a reconnection, up to 4 tries 2000 ms apart, then closes as "server_shutdown"', async () => {
    const { store, sock } = await inRoom();
    vi.useFakeTimers();
    let tries = 0;
    const failing = (s: RealtimeSocket) => {
      s.answers.joinMatch = () => {
        tries++;
        return Promise.reject(new Error('network_error'));
      };
    };
    const make = rt.fake.createSocket.bind(rt.fake);
    rt.fake.createSocket = () => {
      const s = make() as RealtimeSocket;
      failing(s);
      return s;
    };
    sock.lose('gone');
    await vi.advanceTimersByTimeAsync(1000);
    expect(tries).toBe(1);
    await vi.advanceTimersByTimeAsync(2000 * 2);
    expect(tries).toBe(3);
    expect(store.closed).toBe('');
    await vi.advanceTimersByTimeAsync(2000);
    expect(tries).toBe(4);
    expect([store.closed, store.roomId]).toEqual(['server_shutdown', '']);
  });
});

describe('map status', () => {
  it.each([
    ['a valid map', async () => true, ['downloading', 'installed'], true],
    ['an invalid map', async () => false, ['downloading', 'invalid'], false],
    ['a map that cannot be had', async () => Promise.reject(new Error('map_missing')), ['downloading', 'missing'], false],
  ])('%s is reported', async (_, ensureMap, statuses, installed) => {
    const { store, sock } = await inRoom({ ensureMap });
    deliver(sock, Op.State, state(1, { map: { sha256: 'aa' } }));
    await vi.waitFor(() => expect(sock.matchData(Op.MapStatus).map((p) => p.status)).toEqual(statuses));
    expect(store.mapInstalled).toBe(installed);
    expect(store.mapChecking).toBe(false);
  });

  it('waits for the game session after a reload, then checks the map once it is in place', async () => {
    const session = await rt.online('me');
    const { game } = await fakeGameSession({ start: false });
    const store = useRoomStore();
    rooms.push(store);
    await store.join(ROOM, 'pw');
    const sock = rt.socket();
    deliver(sock, Op.State, state(1, { map: { sha256: 'aa' } }));
    await nextTick();
    expect(sock.matchData(Op.MapStatus)).toEqual([]);
    await game.init();
    await vi.waitFor(() => expect(sock.matchData(Op.MapStatus).map((p) => p.status)).toEqual(['downloading', 'installed']));
    expect(store.mapInstalled).toBe(true);
    expect(session.userId).toBe('me');
  });

  // The first socket's reports never arrive: the connection is dropping while they are sent.
  it.each([
    ['a lost report is sent again once the room is rejoined', [true, true], undefined, ['downloading', 'installed'], true, ''],
    ['a map that turned invalid meanwhile is reported so', [true, false], undefined, ['downloading', 'invalid'], false, ''],
    ['a refused rejoin reports nothing', [true, true], 'room_full', [], false, 'server_shutdown'],
  ])('%s', async (_, valid, joinRefusal, statuses, installed, closed) => {
    let checks = 0;
    const { store, sock } = await inRoom({ ensureMap: async () => valid[Math.min(checks++, valid.length - 1)]! });
    vi.useFakeTimers();
    sock.answers.sendMatchState = () => Promise.reject(new Error('socket closed'));
    deliver(sock, Op.State, state(1, { map: { sha256: 'aa' } }));
    await vi.waitFor(() => expect(sock.matchData(Op.MapStatus).map((p) => p.status)).toEqual(['downloading', 'installed']));
    const make = rt.fake.createSocket.bind(rt.fake);
    rt.fake.createSocket = () => {
      const s = make() as RealtimeSocket;
      if (joinRefusal) s.answers.joinMatch = () => Promise.reject(new Error(joinRefusal));
      return s;
    };
    sock.lose('gone');
    await vi.advanceTimersByTimeAsync(1000);
    const again = rt.socket();
    expect(again).not.toBe(sock);
    expect(again.named('joinMatch')).toHaveLength(1);
    await vi.waitFor(() => expect(again.matchData(Op.MapStatus).map((p) => p.status)).toEqual(statuses));
    expect(again.matchData(Op.MapStatus).every((p) => p.sha256 === 'aa')).toBe(true);
    expect([store.mapInstalled, store.mapChecking, store.closed]).toEqual([installed, false, closed]);
  });
});

describe('start blockers', () => {
  const human = (user_id: string, team = -1): Slot => ({ kind: 'human', user_id, team });
  const ai = (team = -1): Slot => ({ kind: 'ai', team });
  const cases: [string, Partial<RoomState>, string[]][] = [
    ['a ready room', {}, []],
    ['two team 1 slots with the host seated', { slots: [human('me', 1), human('u2', 1)] }, ['mode_all_allied']],
    ['one slot without a team', { slots: [human('me', 1), human('u2')] }, []],
    ['a team game with a slot without a team', { game_mode: 9, slots: [human('me', 1), human('u2')] }, ['mode_needs_teams']],
    ['teams in a mode without them', { game_mode: 2, slots: [human('me', 1), human('u2', 2)] }, ['mode_no_teams']],
    ['an AI in a mode without AI', { game_mode: 5, slots: [human('me'), ai()] }, ['mode_no_ai']],
    ['the host alone', { slots: [human('me')], members: [{ user_id: 'me', name: 'Me', connected: true }] }, ['not_enough_players']],
    [
      'a spectator with an AI',
      {
        slots: [human('me'), ai()],
        members: [
          { user_id: 'me', name: 'Me', connected: true },
          { user_id: 'u2', name: 'Two', connected: true, spectator: true },
        ],
      },
      ['spectators_with_ai'],
    ],
    ['a stale ready mark', { revision: 2 }, ['players_not_ready']],
    ['a game under way', { phase: 'playing' }, ['room_locked']],
    [
      'a member gone',
      { members: [{ user_id: 'me', name: 'Me', connected: true }, { user_id: 'u2', name: 'Two', connected: false }] },
      ['player_disconnected'],
    ],
    ['another build', { build: 'b2' }, ['build_mismatch']],
    ['an unknown mode counting as the first', { game_mode: 42, slots: [human('me', 3), human('u2', 3)] }, ['mode_all_allied']],
    ['co-op AIs of the map', { game_mode: 3, slots: [human('me')], members: [{ user_id: 'me', name: 'Me', connected: true }], map: { coop_ais: 2 } }, []],

    // Game files: every member's digest against the host's; none reported counts as its own kind.
    ...([
      ['equal game files', '1a'.repeat(32), '1a'.repeat(32), '1a'.repeat(32), []],
      ['a player whose files differ', '1a'.repeat(32), '2b'.repeat(32), '1a'.repeat(32), ['files_mismatch']],
      ['a spectator whose files differ', '1a'.repeat(32), '1a'.repeat(32), '2b'.repeat(32), ['files_mismatch']],
      ['a player who reported none', '1a'.repeat(32), undefined, '1a'.repeat(32), ['files_mismatch']],
      ['a host who reported none', undefined, '1a'.repeat(32), undefined, ['files_mismatch']],
      ['nobody reported any', undefined, undefined, undefined, []],
    ] as [string, string | undefined, string | undefined, string | undefined, string[]][]).map(
      ([name, host, player, watcher, expected]): [string, Partial<RoomState>, string[]] => [
        name,
        {
          members: [
            { user_id: 'me', name: 'Me', connected: true, files: host },
            { user_id: 'u2', name: 'Two', connected: true, files: player },
            { user_id: 'u3', name: 'Three', connected: true, spectator: true, files: watcher },
          ],
          ready: { u2: { revision: 1 }, u3: { revision: 1 } },
        },
        expected,
      ],
    ),
  ];

  it.each(cases)('%s', (_, over, expected) => {
    expect(startBlockers(state(1, over), 'b1', true)).toEqual(expected);
  });

  it('sorts what it finds, with the map not installed', () => {
    expect(startBlockers(state(1, { build: 'b2', revision: 2 }), 'b1', false)).toEqual([
      'build_mismatch',
      'map_mismatch',
      'players_not_ready',
    ]);
    expect(startBlockers(null, 'b1', false)).toEqual([]);
  });
});

describe('game files', () => {
  const X = '1a'.repeat(32);
  const Y = '2b'.repeat(32);

  it('joins with the digest the host answers now, and without one while it is unknown', async () => {
    for (const [disk, metadata] of [
      [X, { build: 'b1', password: 'pw', files: X }],
      ['', { build: 'b1', password: 'pw' }],
    ] as const) {
      // The page knew another digest: the join carries the host's answer of now.
      const session = await rt.online('me');
      const { host, knowFiles } = await fakeGameSession({ disk: Y });
      knowFiles(Y);
      host.disk = disk;
      const store = useRoomStore();
      rooms.push(store);
      await store.join(ROOM, 'pw');
      const sock = rt.socket();
      expect(session.userId).toBe('me');
      expect(sock.named('joinMatch').at(-1)).toEqual(['joinMatch', ROOM, undefined, metadata]);
    }
  });

  it('reports a digest that changes in the room, and only when the room holds another', async () => {
    const { sock, knowFiles } = await inRoom({ disk: X });
    const members = (mine: string) => [
      { user_id: 'me', name: 'Me', connected: true, files: mine },
      { user_id: 'u2', name: 'Two', connected: true, files: X },
    ];
    deliver(sock, Op.State, state(1, { members: members(X) }));
    knowFiles(Y);
    await vi.waitFor(() => expect(sock.matchData(Op.Files)).toEqual([{ files: Y }]));
    // The room already holds the new digest: a change back and forth sends only what differs.
    deliver(sock, Op.State, state(2, { members: members(Y) }));
    knowFiles(X);
    knowFiles(Y);
    await nextTick();
    await Promise.resolve();
    expect(sock.matchData(Op.Files)).toEqual([{ files: Y }]);
    // Lost (the folder gone): the room hears that the files are unknown now.
    knowFiles('');
    await vi.waitFor(() => expect(sock.matchData(Op.Files)).toEqual([{ files: Y }, { files: '' }]));
  });

  it.each([
    ['setReady', (s: ReturnType<typeof useRoomStore>) => s.setReady(true), Op.Ready],
    ['start', (s: ReturnType<typeof useRoomStore>) => s.start(), Op.Start],
  ] as const)('%s asks the host again first and reports files verified since, before its own op', async (_, run, op) => {
    const { store, sock, host } = await inRoom({ disk: Y });
    deliver(sock, Op.State, state(1, { members: [{ user_id: 'me', name: 'Me', connected: true, files: Y }] }));
    // Verified on disk: the host's next answer differs, though nothing told the page yet.
    host.disk = X;
    void run(store).catch(() => undefined);
    await vi.waitFor(() => expect(sock.matchData(op)).toHaveLength(1));
    const order = sock.named('sendMatchState').map((c) => c[2]);
    expect(order.indexOf(Op.Files)).toBeGreaterThanOrEqual(0);
    expect(order.indexOf(Op.Files)).toBeLessThan(order.indexOf(op));
    expect(sock.matchData(Op.Files)).toEqual([{ files: X }]);
  });
});
