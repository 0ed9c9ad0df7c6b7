import { describe, expect, it, vi } from 'vitest';
import { fakeRealtime } from './fake-realtime';
import { ownStatus, readStatus, useSocialStore } from './social';
import { useAttentionStore } from '../desktop/attention';
import { useToastStore } from '../app/toast';

const rt = fakeRealtime();

interface Friendish {
  id: string;
  name: string;
  state?: number;
  online?: boolean;
}

function friendList(...list: Friendish[]) {
  rt.calls.listFriends = () => ({
    friends: list.map((f) => ({ state: f.state ?? 0, user: { id: f.id, username: f.name, online: f.online ?? true } })),
  });
}

async function social(...list: Friendish[]) {
  friendList(...list);
  const session = await rt.online('me');
  const alerts: [string, string | undefined][] = [];
  vi.spyOn(useAttentionStore(), 'alert').mockImplementation((title, body) => void alerts.push([title, body]));
  const store = useSocialStore();
  await vi.waitFor(() => expect(rt.fake.calls.some((c) => c[0] === 'listFriends')).toBe(true));
  await store.load();
  return { store, session, alerts, toasts: useToastStore(), sock: rt.socket() };
}

const presence = (user_id: string, session_id: string, status?: string) => ({
  user_id,
  session_id,
  username: user_id,
  node: '',
  status,
});

describe('presence', () => {
  it.each([
    ['not JSON', '{state', 'online', ''],
    ['missing', undefined, 'online', ''],
    ['in a room', '{"state":"room","room":"m1.a"}', 'room', 'm1.a'],
    ['in game', '{"state":"in_game","room":"m1.a"}', 'in_game', 'm1.a'],
    ['an unknown state', '{"state":"dancing","room":""}', 'online', ''],
  ])('a status text %s reads as %s', (_, text, state, room) => {
    expect(readStatus(text)).toEqual({ state, room });
  });

  it.each([
    ['', 'open', 'online'],
    ['m1', 'open', 'room'],
    ['m1', 'connecting', 'in_game'],
    ['m1', 'playing', 'in_game'],
    ['m1', 'closed', 'room'],
  ])('own status in room %j with phase %s is %s', (room, phase, status) => {
    expect(ownStatus(room, phase)).toBe(status);
  });

  it('takes the followed friends statuses, and keeps a friend with a second session online', async () => {
    const { store, sock } = await social({ id: 'f1', name: 'Fay', online: false }, { id: 'x', name: 'Req', state: 2 });
    expect(sock.named('followUsers').at(-1)?.[1]).toEqual(['f1']);
    expect(store.presence.f1).toBe('offline');

    sock.onstatuspresence({ joins: [presence('f1', 's1', '{"state":"room","room":"r.a"}')], leaves: [] });
    sock.onstatuspresence({ joins: [presence('f1', 's2')], leaves: [] });
    expect(store.presence.f1).toBe('online');
    expect(store.rooms.f1).toBeUndefined();

    sock.onstatuspresence({ joins: [presence('f1', 's2', '{"state":"room","room":"r.a"}')], leaves: [] });
    expect(store.friendRooms).toEqual({ 'r.a': ['Fay'] });
    sock.onstatuspresence({ joins: [], leaves: [presence('f1', 's1')] });
    expect(store.presence.f1).toBe('room');
    sock.onstatuspresence({ joins: [], leaves: [presence('f1', 's2')] });
    expect(store.presence.f1).toBe('offline');
    expect(store.friendRooms).toEqual({});
  });

  it('with linked nodes asks the service 3000 ms after the last session leaves', async () => {
    vi.useFakeTimers();
    const { store, session, sock } = await social({ id: 'f1', name: 'Fay' });
    session.config = { linked: true };
    const asked: unknown[] = [];
    rt.rpc((id, payload) => {
      asked.push([id, payload]);
      return { players: [{ user: 'f1', status: '{"state":"in_game","room":"r.b"}' }] };
    });
    sock.onstatuspresence({ joins: [presence('f1', 's1')], leaves: [] });
    sock.onstatuspresence({ joins: [], leaves: [presence('f1', 's1')] });
    expect(store.presence.f1).toBe('online');
    await vi.advanceTimersByTimeAsync(2999);
    expect(asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual([['lobby.presence', { user_ids: ['f1'] }]]);
    expect(store.presence.f1).toBe('in_game');
    expect(store.rooms.f1).toBe('r.b');

    rt.rpc(() => ({ players: [] }));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(store.presence.f1).toBe('offline');
  });

  it('publishes its own status as a JSON text, the room left out when there is none', async () => {
    const { store, sock } = await social();
    await store.setStatus('room', 'r.a');
    await store.setStatus('online');
    expect(sock.named('updateStatus').map((c) => c[1])).toEqual(['{"state":"room","room":"r.a"}', '{"state":"online"}']);
  });
});

describe('relations', () => {
  it('names the relation and the derived lists by friend state', async () => {
    const { store } = await social(
      { id: 'a', name: 'A' },
      { id: 'b', name: 'B', state: 1 },
      { id: 'c', name: 'C', state: 2 },
      { id: 'd', name: 'D', state: 3 },
    );
    expect(['a', 'b', 'c', 'd', 'z'].map(store.relation)).toEqual(['mutual', 'sent', 'received', 'blocked', 'none']);
    expect([store.mutual.length, store.outgoing.length, store.incoming.length, store.blocked.length]).toEqual([1, 1, 1, 1]);
    expect([...store.blockedIds]).toEqual(['d']);
  });

  it.each([
    ['nobody by that name', [], 'user_not_found'],
    ['the user themself', [{ id: 'me', username: 'me' }], 'friend_self'],
  ])('adding %s fails', async (_, users, key) => {
    const { store } = await social();
    rt.calls.getUsers = () => ({ users });
    await expect(store.add('someone')).rejects.toThrow(key);
    expect(rt.fake.named('addFriends')).toEqual([]);
  });

  it('adds a found user by id and reloads the list', async () => {
    const { store } = await social();
    rt.calls.getUsers = () => ({ users: [{ id: 'u9', username: 'Nine' }] });
    await store.add('Nine');
    expect(rt.fake.named('addFriends').at(-1)?.[2]).toEqual(['u9']);
    expect(rt.fake.named('listFriends').length).toBeGreaterThanOrEqual(3);
  });
});

describe('invitations and alerts', () => {
  const invite = (id: string, room: string, from: string, sender = 'f1') => ({
    id,
    code: 100,
    sender_id: sender,
    content: { room_id: room, room_name: `Room ${room}`, from },
  });

  it('a second invitation to the same room from the same sender replaces the first at the top', async () => {
    const { store, sock, toasts, alerts } = await social({ id: 'f1', name: 'Fay' }, { id: 'f2', name: 'Gus' });
    sock.onnotification(invite('n1', 'r1', 'Fay'));
    sock.onnotification(invite('n2', 'r2', 'Gus', 'f2'));
    sock.onnotification(invite('n3', 'r1', 'Fay'));
    expect(store.invites.map((i) => [i.id, i.roomId, i.roomName, i.from])).toEqual([
      ['n3', 'r1', 'Room r1', 'Fay'],
      ['n2', 'r2', 'Room r2', 'Gus'],
    ]);
    expect(toasts.toasts.at(-1)?.text).toContain('Fay');
    expect(alerts.at(-1)?.[1]).toContain('Room r1');
    store.dismissInvite('n2');
    expect(store.invites.map((i) => i.id)).toEqual(['n3']);
  });

  it('friend requests and acceptances say who, and reload the friends', async () => {
    const { sock, toasts } = await social();
    const before = rt.fake.named('listFriends').length;
    sock.onnotification({ code: -2, sender_id: 'u5', content: { username: 'Pat' } });
    sock.onnotification({ code: -3, sender_id: 'u6', content: { username: 'Quin' } });
    expect(toasts.toasts.map((x) => [x.kind, x.text.includes('Pat') || x.text.includes('Quin')])).toEqual([
      ['info', true],
      ['success', true],
    ]);
    await vi.waitFor(() => expect(rt.fake.named('listFriends').length).toBe(before + 2));
  });

  it('an invitation from a blocked user is never shown', async () => {
    const { store, sock, toasts } = await social({ id: 'b1', name: 'Bo', state: 3 });
    sock.onnotification(invite('n1', 'r1', 'Bo', 'b1'));
    expect(store.invites).toEqual([]);
    expect(toasts.toasts).toEqual([]);
  });
});

describe('direct chats', () => {
  const msg = (channel: string, sender: string, text: string, extra: object = {}) => ({
    channel_id: channel,
    message_id: `m-${text}`,
    code: 0,
    sender_id: sender,
    username: sender === 'me' ? 'Me' : 'Fay',
    content: { text },
    create_time: '2026-01-01T00:00:00Z',
    ...extra,
  });

  it('opens a chat with its history oldest first and no unread count', async () => {
    const { store, sock } = await social({ id: 'f1', name: 'Fay' });
    rt.calls.listChannelMessages = () => ({
      messages: [msg('ch', 'me', 'newest'), msg('ch', 'f1', 'oldest', { content: '{"text":"oldest"}' })],
    });
    sock.onnotification({ code: 101, sender_id: 'f1', content: { username: 'Fay', text: 'hi' } });
    expect(store.unread.f1).toBe(1);
    const id = await store.openDirect('f1');
    expect(sock.named('joinChat').at(-1)).toEqual(['joinChat', 'f1', 2, true, false]);
    expect(rt.fake.named('listChannelMessages').at(-1)?.slice(2, 5)).toEqual([id, 50, false]);
    expect(store.directs.f1?.lines.map((l) => [l.text, l.mine, l.from])).toEqual([
      ['oldest', false, 'Fay'],
      ['newest', true, 'Me'],
    ]);
    expect(store.unread.f1).toBe(0);

    await store.sendDirect('f1', 'hello');
    expect(sock.named('writeChatMessage').at(-1)).toEqual(['writeChatMessage', id, { text: 'hello' }]);
  });

  it.each([
    ['a request then the first message', 1, [{ code: -1 }], 'channel'],
    ['a request then an offline notice', 1, [{ code: -1 }], 'offline'],
    ['two messages', 2, [], 'twice'],
    ['a message into the chat on screen', 0, [], 'active'],
    ['a message from a blocked user', 0, [], 'blocked'],
  ])('%s leaves an unread count of %i', async (_, expected, before, how) => {
    const { store, sock, toasts, alerts } = await social({ id: 'f1', name: 'Fay' }, { id: 'b1', name: 'Bo', state: 3 });
    const from = how === 'blocked' ? 'b1' : 'f1';
    for (const n of before) sock.onnotification({ ...n, sender_id: from, content: { username: 'Fay' } });
    if (how === 'active') store.activeChat = from;
    const channel = `ch-2-${from}`;
    if (how === 'channel' || how === 'twice' || how === 'active' || how === 'blocked') {
      await vi.waitFor(async () => {
        if (how === 'channel') expect(store.directs[from]?.channelId).toBe(channel);
      });
      sock.onchannelmessage(msg(how === 'channel' ? channel : 'other', from, 'one', { user_id_one: 'me', user_id_two: from }));
      if (how === 'twice') sock.onchannelmessage(msg('other', from, 'two', { user_id_one: 'me', user_id_two: from }));
    } else {
      sock.onnotification({ code: 101, sender_id: from, content: { username: 'Fay', text: 'later' } });
    }
    expect(store.unread[from] ?? 0).toBe(expected);
    expect(store.unreadTotal).toBe(expected);
    if (how === 'active' || how === 'blocked') {
      expect(toasts.toasts).toEqual([]);
      expect(alerts).toEqual([]);
    } else {
      expect(alerts.at(-1)?.[0]).toContain('Fay');
    }
  });

  it('a chat request joins the channel quietly; a new connection joins every held chat again', async () => {
    const { store, sock } = await social({ id: 'f1', name: 'Fay' });
    sock.onnotification({ code: -1, sender_id: 'f1', content: { username: 'Fay' } });
    await vi.waitFor(() => expect(store.directs.f1?.channelId).toBe('ch-2-f1'));
    expect(sock.named('joinChat').at(-1)).toEqual(['joinChat', 'f1', 2, true, true]);
    expect(store.unreadChats).toEqual([{ id: 'f1', n: 1, name: 'Fay' }]);

    sock.lose('gone');
    await vi.waitFor(() => expect(rt.socket()).not.toBe(sock), { timeout: 3000 });
    const next = rt.socket();
    await vi.waitFor(() => expect(next.named('joinChat')).toEqual([['joinChat', 'f1', 2, true, true]]), { timeout: 3000 });
    expect(next.named('followUsers')).toHaveLength(1);
  });
});
