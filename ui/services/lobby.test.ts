import { describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { fakeRealtime } from './fake-realtime';
import { LOBBY_FILTERS_KEY, useLobbyStore } from './lobby';

const rt = fakeRealtime();

const label = (fields: Record<string, unknown>) =>
  JSON.stringify({ v: 1, name: 'room', host: 'h', map: 'm', map_name: 'Map', players: 1, max: 4, phase: 'open', mode: 'normal', locked: false, build: 'b1', ...fields });

function answerRooms(rooms: { id: string; label: string }[] | (() => Promise<unknown>)) {
  const asked: Record<string, unknown>[] = [];
  rt.rpc((id, payload) => {
    if (id !== 'lobby.rooms') return {};
    asked.push(payload);
    return typeof rooms === 'function' ? rooms() : { rooms };
  });
  return asked;
}

async function lobby() {
  await rt.online('me');
  return useLobbyStore();
}

// A line of the lobby's feed: the changes of the last second, one here unless told.
const line = (data: unknown, mode = 100, lbl = 'lobby.rooms') => ({
  stream: { mode, subject: '', subcontext: '', label: lbl },
  data: JSON.stringify(data),
});
const streamed = (update: object, mode = 100, lbl = 'lobby.rooms') => line({ rooms: [update] }, mode, lbl);

describe('the room list', () => {
  it('reads only version-1 labels and orders by rank, players, then name', async () => {
    const store = await lobby();
    const asked = answerRooms([
      { id: 'v2', label: JSON.stringify({ v: 2, name: 'future' }) },
      { id: 'bad', label: '{not json' },
      { id: 'full', label: label({ name: 'Full', players: 4, max: 4 }) },
      { id: 'locked', label: label({ name: 'Locked', locked: true }) },
      { id: 'b', label: label({ name: 'b' }) },
      { id: 'a', label: label({ name: 'a' }) },
      { id: 'busy', label: label({ name: 'Busy', players: 3 }) },
      { id: 'ranked', label: label({ name: 'Ranked', mode: 'ranked' }) },
      { id: 'playing', label: label({ name: 'Playing', phase: 'playing', players: 4 }) },
    ]);
    store.mode = 'normal';
    await store.refresh();
    expect(asked).toEqual([{ build: '', mode: 'normal', state: '', map: '', limit: 500 }]);
    expect(store.rooms.map((r) => r.id)).toEqual(['busy', 'a', 'b', 'locked', 'full', 'playing', 'ranked']);
    expect(store.rooms[0]).toMatchObject({ size: 0, players: 3, map_name: 'Map' });
    expect(store.loaded).toBe(true);
    expect(store.error).toBe('');
  });

  it('applies a stream update that arrives during a refresh after the fetched list', async () => {
    const store = await lobby();
    let answer: ((v: unknown) => void) | null = null;
    answerRooms(() => new Promise((resolve) => (answer = resolve)));
    const sock = rt.socket();
    await store.watch();
    const running = store.refresh();
    await vi.waitFor(() => expect(answer).not.toBeNull());
    sock.onstreamdata(streamed({ id: 'r1', closed: true }));
    sock.onstreamdata(streamed({ id: 'r3', label: label({ name: 'new' }) }));
    sock.onstreamdata(streamed({ id: 'r4', label: label({}) }, 101));
    expect(store.rooms).toEqual([]);
    answer!({ rooms: [{ id: 'r1', label: label({}) }, { id: 'r2', label: label({}) }] });
    await running;
    expect(store.rooms.map((r) => r.id).sort()).toEqual(['r2', 'r3']);
    expect(store.loading).toBe(false);
  });

  it('takes a line of many rooms, or one room from an older service, and skips what is no room', async () => {
    const store = await lobby();
    answerRooms([{ id: 'r1', label: label({ name: 'one' }) }, { id: 'r2', label: label({ name: 'two' }) }]);
    await store.watch();
    await store.refresh();
    const sock = rt.socket();
    sock.onstreamdata(
      line({
        rooms: [
          { id: 'r1', closed: true },
          { id: 'r2', label: label({ name: 'two', players: 3 }) },
          { id: 'r3', label: label({ name: 'three' }) },
          { label: label({ name: 'no id' }) },
          'text',
          null,
        ],
      }),
    );
    expect(store.rooms.map((r) => [r.id, r.players])).toEqual([
      ['r2', 3],
      ['r3', 1],
    ]);
    sock.onstreamdata(line({ id: 'r4', label: label({ name: 'four', players: 2 }) }));
    sock.onstreamdata(line({ rooms: 'not a list' }));
    sock.onstreamdata(line('not an object'));
    expect(store.rooms.map((r) => r.id)).toEqual(['r2', 'r4', 'r3']);
  });

  describe('a listing older than the stream (Nakama lists label changes up to a second later)', () => {
    /** A watched lobby whose clock moves only when told, and a listing that answers `listed`. */
    async function watchedAt(listed: { id: string; label: string }[] | (() => Promise<unknown>)) {
      const store = await lobby();
      answerRooms(listed);
      await store.watch();
      vi.useFakeTimers({ toFake: ['Date'] });
      vi.setSystemTime(1_000_000);
      return { store, sock: rt.socket() };
    }

    it('updates that came shortly before the listing was asked for are laid over it', async () => {
      const { store, sock } = await watchedAt([
        { id: 'r1', label: label({ name: 'one', players: 1 }) },
        { id: 'r2', label: label({ name: 'two' }) },
      ]);
      sock.onstreamdata(streamed({ id: 'r1', label: label({ name: 'one', players: 3 }) }));
      sock.onstreamdata(streamed({ id: 'r2', closed: true }));
      sock.onstreamdata(streamed({ id: 'r9', label: label({ name: 'nine' }) }));
      vi.setSystemTime(1_001_500);
      await store.refresh();
      expect(store.rooms.map((r) => [r.id, r.players])).toEqual([
        ['r1', 3],
        ['r9', 1],
      ]);
    });

    it('a listing asked for well after an update is newer than it, and wins', async () => {
      const { store, sock } = await watchedAt([{ id: 'r1', label: label({ players: 4 }) }]);
      sock.onstreamdata(streamed({ id: 'r1', label: label({ players: 2 }) }));
      sock.onstreamdata(streamed({ id: 'r2', label: label({}) }));
      vi.setSystemTime(1_003_000);
      await store.refresh();
      expect(store.rooms.map((r) => [r.id, r.players])).toEqual([['r1', 4]]);
    });

    it('a listing that takes long still gets every update that came since it was asked for', async () => {
      let answer: ((v: unknown) => void) | null = null;
      const { store, sock } = await watchedAt(() => new Promise((resolve) => (answer = resolve)));
      const running = store.refresh();
      await vi.waitFor(() => expect(answer).not.toBeNull());
      sock.onstreamdata(streamed({ id: 'r1', closed: true }));
      vi.setSystemTime(1_010_000);
      sock.onstreamdata(streamed({ id: 'r2', label: label({ players: 2 }) }));
      answer!({ rooms: [{ id: 'r1', label: label({}) }, { id: 'r2', label: label({}) }] });
      await running;
      expect(store.rooms.map((r) => [r.id, r.players])).toEqual([['r2', 2]]);
    });

    it('a failed listing keeps the list, with the updates that came meanwhile', async () => {
      let fail: ((e: unknown) => void) | null = null;
      const { store, sock } = await watchedAt([{ id: 'r1', label: label({}) }]);
      await store.refresh();
      answerRooms(() => new Promise((_, reject) => (fail = reject)));
      const running = store.refresh();
      await vi.waitFor(() => expect(fail).not.toBeNull());
      sock.onstreamdata(streamed({ id: 'r1', label: label({ players: 3 }) }));
      sock.onstreamdata(streamed({ id: 'r2', label: label({}) }));
      fail!(new Response('{}', { status: 500 }));
      await running;
      expect(store.error).toBe('rooms_unavailable');
      expect(store.rooms.map((r) => [r.id, r.players])).toEqual([
        ['r1', 3],
        ['r2', 1],
      ]);
    });
  });

  it('removes a room whose update no longer passes the filters, and ignores unreadable updates', async () => {
    const store = await lobby();
    answerRooms([{ id: 'r1', label: label({}) }]);
    store.state = 'open';
    await store.watch();
    await store.refresh();
    const sock = rt.socket();
    sock.onstreamdata({ ...streamed({}), data: '{oops' });
    sock.onstreamdata(streamed({ label: label({}) }));
    expect(store.rooms.map((r) => r.id)).toEqual(['r1']);
    sock.onstreamdata(streamed({ id: 'r1', label: label({ phase: 'playing' }) }));
    expect(store.rooms).toEqual([]);
  });

  it.each([
    ['a full open room is hidden by hideFull', { players: 4, max: 4 }, { hideFull: true }, false],
    ['a full room in game is not hidden by hideFull', { players: 4, max: 4, phase: 'playing' }, { hideFull: true }, true],
    ['a locked room is hidden by hideLocked', { locked: true }, { hideLocked: true }, false],
    ['a room whose host matches the search is shown', { host: 'Zed' }, { search: '  zED ' }, true],
    ['a room that matches nothing searched is hidden', {}, { search: 'zzz' }, false],
  ])('%s', async (_, fields, set, shown) => {
    const store = await lobby();
    answerRooms([{ id: 'r', label: label(fields) }]);
    await store.refresh();
    Object.assign(store, set);
    expect(store.visible.length).toBe(shown ? 1 : 0);
  });

  it('lists matches by label when the service lacks the procedure, and keeps the list on failure', async () => {
    const store = await lobby();
    rt.rpc(() => {
      throw new Response('{}', { status: 404 });
    });
    rt.calls.listMatches = () => ({ matches: [{ match_id: 'm.a', label: label({ name: 'listed' }), size: 3 }] });
    store.build = 'b1';
    store.mode = 'custom';
    store.map = 'abc';
    await store.refresh();
    expect(rt.fake.named('listMatches').at(-1)?.slice(2)).toEqual([
      100,
      true,
      undefined,
      0,
      100,
      '+label.build:b1 +label.mode:custom +label.map:abc',
    ]);
    expect(store.rooms.map((r) => [r.id, r.size])).toEqual([['m.a', 3]]);

    rt.rpc(() => {
      throw new Response('{}', { status: 500 });
    });
    await store.refresh();
    expect(store.error).toBe('rooms_unavailable');
    expect(store.rooms.map((r) => r.id)).toEqual(['m.a']);
  });

  it('keeps the four filters across page loads; unreadable saved filters count as none', async () => {
    const store = await lobby();
    store.mode = 'custom';
    store.hideLocked = true;
    store.search = 'not saved';
    await vi.waitFor(() =>
      expect(JSON.parse(localStorage.getItem(LOBBY_FILTERS_KEY)!)).toEqual({
        mode: 'custom',
        state: 'all',
        hideFull: false,
        hideLocked: true,
      }),
    );
    setActivePinia(createPinia());
    expect(useLobbyStore()).toMatchObject({ mode: 'custom', hideLocked: true, search: '' });
    localStorage.setItem(LOBBY_FILTERS_KEY, '[');
    setActivePinia(createPinia());
    expect(useLobbyStore()).toMatchObject({ mode: 'all', state: 'all', hideFull: false });
  });
});

describe('watching and chat', () => {
  it('watches by the socket procedure, and a failed watch leaves watching off', async () => {
    const store = await lobby();
    const sock = rt.socket();
    await store.watch();
    expect(sock.named('rpc')).toEqual([['rpc', 'lobby.watch', '{"watch":true}']]);
    expect(store.watching).toBe(true);
    await store.unwatch();
    expect(sock.named('rpc').at(-1)).toEqual(['rpc', 'lobby.watch', '{"watch":false}']);
    sock.answers.rpc = () => Promise.reject(new Error('nope'));
    await store.watch();
    expect(store.watching).toBe(false);
  });

  it('keeps the newest 200 chat lines of the joined channel only', async () => {
    const store = await lobby();
    const sock = rt.socket();
    await store.joinChat();
    expect(sock.named('joinChat')).toEqual([['joinChat', 'lobby.global', 1, false, false]]);
    const id = store.channel!.id;
    for (let i = 0; i < 201; i++) {
      sock.onchannelmessage({ channel_id: id, message_id: `m${i}`, sender_id: 'u', username: 'U', content: { text: `t${i}` } });
    }
    sock.onchannelmessage({ channel_id: 'elsewhere', message_id: 'x', content: { text: 'x' } });
    expect(store.chat).toHaveLength(200);
    expect([store.chat[0]!.text, store.chat[199]!.text]).toEqual(['t1', 't200']);
    await store.sendChat('hello');
    expect(sock.named('writeChatMessage')).toEqual([['writeChatMessage', id, { text: 'hello' }]]);
  });

  it('joins chat, watches and refreshes again after a new connection', async () => {
    const store = await lobby();
    const asked = answerRooms([]);
    await store.joinChat('lobby.global');
    await store.watch();
    rt.socket().lose('gone');
    await vi.waitFor(
      () => {
        const next = rt.socket();
        expect(next.named('joinChat')).toHaveLength(1);
        expect(next.named('rpc')).toEqual([['rpc', 'lobby.watch', '{"watch":true}']]);
        expect(asked).toHaveLength(1);
      },
      { timeout: 3000 },
    );
    expect(store.channel).not.toBeNull();
  });
});
