import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, type Router } from 'vue-router';
import type { Friend } from '@heroiclabs/nakama-js';
import { setLocale, t } from '../../services/catalogue';
import { makeSession } from '../../services/session/fake-client';
import { useSessionStore } from '../../services/session';
import { useSocialStore, type PresenceState } from '../../services/social';
import { useLobbyStore } from '../../services/lobby';
import { useRoomStore, type RoomState } from '../../services/room';
import { useDesktopStore } from '../../desktop/desktop';
import { useConfirmStore } from '../../app/confirm';
import { usePlayerCardStore } from '../controls/playerCard';
import { useToastStore } from '../../app/toast';
import { createAppRouter } from '../router';
import ActionMenu from './ActionMenu.vue';
import ChatPanel from './ChatPanel.vue';
import FriendsRail from './FriendsRail.vue';
import { railOrder, rowOffer, sendable, chatTime, type ChatLine, type RowContext } from './rail';

const stores: { dispose?(): void }[] = [];

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
});

afterEach(() => {
  vi.useRealTimers();
  for (const s of stores.splice(0)) s.dispose?.();
  document.body.innerHTML = '';
});

const friend = (id: string, username: string, state = 0): Friend => ({ state, user: { id, username } });

describe('rail order', () => {
  it('puts friends in a room first, then online, in game and offline, each by name', () => {
    const list = [
      friend('a', 'zed'),
      friend('b', 'Bea'),
      friend('c', 'amy'),
      friend('d', 'Cal'),
      friend('e', 'eve'),
      friend('f', 'dan'),
    ];
    const presence: Record<string, PresenceState> = { a: 'online', b: 'offline', c: 'in_game', d: 'room', e: 'online' };
    // dan has no known presence and so sorts with the offline friends.
    expect(railOrder(list, presence, 'en').map((f) => f.user?.username)).toEqual(['Cal', 'eve', 'zed', 'amy', 'Bea', 'dan']);
  });

  it('orders names by the locale collation, not by code units', () => {
    const list = [friend('a', 'émile'), friend('b', 'Zoe'), friend('c', 'eva')];
    expect(railOrder(list, {}, 'en').map((f) => f.user?.username)).toEqual(['émile', 'eva', 'Zoe']);
  });
});

describe('what a friend row offers', () => {
  const base: RowContext = {
    friendId: 'f',
    presence: 'online',
    theirRoom: '',
    ownRoom: '',
    ownMode: 'normal',
    members: [],
    inGame: false,
  };
  it.each<[string, Partial<RowContext>, string]>([
    ['a friend in another room', { presence: 'room', theirRoom: 'r2' }, 'join'],
    ['a friend in another room while the user is in one', { presence: 'room', theirRoom: 'r2', ownRoom: 'r1' }, 'join'],
    ['a friend in another room while the user plays', { presence: 'room', theirRoom: 'r2', inGame: true }, ''],
    ['a friend in the own room', { presence: 'room', theirRoom: 'r1', ownRoom: 'r1' }, ''],
    ['a friend seated in the own room before their presence says so', { ownRoom: 'r1', members: ['f'] }, ''],
    ['an online friend while the user is in a room', { ownRoom: 'r1' }, 'invite'],
    ['an in-game friend while the user is in a room', { presence: 'in_game', ownRoom: 'r1' }, 'invite'],
    ['an online friend while the user is in a ranked room', { ownRoom: 'r1', ownMode: 'ranked' }, ''],
    ['an offline friend while the user is in a room', { presence: 'offline', ownRoom: 'r1' }, ''],
    ['an online friend while the user is in no room', {}, ''],
  ])('%s', (_, over, expected) => {
    expect(rowOffer({ ...base, ...over })).toBe(expected);
  });
});

describe('chat text rules', () => {
  it.each<[string, string, string | null]>([
    ['empty', '', null],
    ['only blanks', '   \n', null],
    ['trimmed', '  gg wp ', 'gg wp'],
    ['2048 bytes', 'a'.repeat(2048), 'a'.repeat(2048)],
    ['2049 bytes of three-byte characters', '好'.repeat(683), null],
    ['2049 ASCII bytes', 'a'.repeat(2049), null],
  ])('%s', (_, text, expected) => {
    expect(sendable(text)).toBe(expected);
  });

  it('shows the local time as [hh:mm]', () => {
    expect(chatTime(new Date(2026, 0, 2, 7, 5).getTime())).toBe('[07:05]');
    expect(chatTime(new Date(2026, 0, 2, 23, 59).getTime())).toBe('[23:59]');
  });
});

function mountWithRouter<T>(component: T, props: Record<string, unknown>): { wrapper: VueWrapper; router: Router } {
  const router = createAppRouter(createMemoryHistory());
  const wrapper = mount(component as never, { props: props as never, global: { plugins: [router] }, attachTo: document.body });
  return { wrapper, router };
}

describe('chat panel', () => {
  const lines: ChatLine[] = [
    { key: '1', at: 0, text: 'hello', name: 'Una', userId: 'u1', color: 'name-red' },
    { key: '2', at: 0, text: 'Una joined', system: true },
    { key: '3', at: 0, text: 'mine', name: 'me' },
  ];

  async function type(wrapper: VueWrapper, text: string) {
    await wrapper.get('input').setValue(text);
    await wrapper.get('form').trigger('submit');
  }

  it('puts a failed message back unless something new was typed meanwhile', async () => {
    let answer!: (ok: boolean) => void;
    const send = vi.fn(() => new Promise<boolean>((r) => (answer = r)));
    const { wrapper } = mountWithRouter(ChatPanel, { lines, send });
    await type(wrapper, '  first  ');
    expect(send).toHaveBeenCalledWith('first');
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('');
    expect(wrapper.get('button[type=submit]').attributes('aria-busy')).toBe('true');
    // A second send while the first is under way does nothing.
    await type(wrapper, 'second');
    expect(send).toHaveBeenCalledTimes(1);
    answer(false);
    await flushPromises();
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('second');

    await wrapper.get('input').setValue('');
    send.mockImplementationOnce(() => Promise.reject(new Error('x')));
    await type(wrapper, 'third');
    await flushPromises();
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('third');
  });

  it('keeps a text over 2048 bytes in the field without sending', async () => {
    const send = vi.fn(async () => true);
    const { wrapper } = mountWithRouter(ChatPanel, { lines, send });
    expect(wrapper.get('input').attributes('maxlength')).toBe('2048');
    await type(wrapper, '好'.repeat(683));
    expect(send).not.toHaveBeenCalled();
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('好'.repeat(683));
  });

  it('filters system lines on its second tab and opens the player card from a name', async () => {
    const { wrapper } = mountWithRouter(ChatPanel, { lines, send: () => true, tabs: true });
    expect(wrapper.findAll('.chat__line')).toHaveLength(3);
    await wrapper.findAll('[role=tab]')[1]!.trigger('click');
    expect(wrapper.findAll('.chat__line .chat__text').map((l) => l.text())).toEqual(['Una joined']);
    await wrapper.findAll('[role=tab]')[0]!.trigger('click');
    // Only other users' names are buttons.
    const names = wrapper.findAll('button.chat__name');
    expect(names.map((n) => n.text())).toEqual(['Una:']);
    await names[0]!.trigger('click');
    expect(usePlayerCardStore().userId).toBe('u1');
  });

  it('shows the empty hint only without lines', () => {
    const { wrapper } = mountWithRouter(ChatPanel, { lines: [], send: () => true, emptyHint: 'Say hi' });
    expect(wrapper.text()).toContain('Say hi');
  });
});

describe('action menu', () => {
  const items = [
    { key: 'profile', label: 'Profile', group: 'Look' },
    { key: 'stats', label: 'Stats', group: 'Look' },
    { key: 'block', label: 'Block', group: 'Act', disabled: true },
    { key: 'remove', label: 'Remove', group: 'Act', danger: true },
  ];

  it('opens by keyboard, skips disabled items, shows group headings and reports the choice', async () => {
    const wrapper = mount(ActionMenu, { props: { items, label: 'More' }, attachTo: document.body });
    const button = wrapper.get('button');
    expect(button.attributes('aria-label')).toBe('More');
    await button.trigger('keydown', { key: 'ArrowDown' });
    const menu = document.querySelector('[role=menu]')!;
    expect([...menu.querySelectorAll('.action-menu__group')].map((g) => g.textContent?.trim())).toEqual(['Look', 'Act']);
    const active = () => document.getElementById(button.attributes('aria-activedescendant') ?? '')?.textContent?.trim();
    expect(active()).toBe('Profile');
    await button.trigger('keydown', { key: 'ArrowDown' });
    await button.trigger('keydown', { key: 'ArrowDown' });
    expect(active()).toBe('Remove');
    await button.trigger('keydown', { key: 'Enter' });
    expect(wrapper.emitted('choose')).toEqual([['remove']]);
    expect(document.querySelector('[role=menu]')).toBeNull();
  });

  it('finds an item by typing and ignores a click on a disabled one', async () => {
    const wrapper = mount(ActionMenu, { props: { items, label: 'More' }, attachTo: document.body });
    const button = wrapper.get('button');
    await button.trigger('click');
    (document.querySelectorAll('[role=menuitem]')[2] as HTMLElement).click();
    expect(wrapper.emitted('choose')).toBeUndefined();
    await button.trigger('keydown', { key: 's' });
    await button.trigger('keydown', { key: 'Enter' });
    expect(wrapper.emitted('choose')).toEqual([['stats']]);
  });

  it('cannot open while busy', async () => {
    const wrapper = mount(ActionMenu, { props: { items, label: 'More', busy: true }, attachTo: document.body });
    expect(wrapper.get('button').attributes('disabled')).toBeDefined();
    await wrapper.get('button').trigger('click');
    expect(document.querySelector('[role=menu]')).toBeNull();
  });
});

interface RailSetup {
  friends?: Friend[];
  presence?: Record<string, PresenceState>;
  rooms?: Record<string, string>;
  unread?: Record<string, number>;
  ownRoom?: Partial<RoomState>;
  beside?: boolean;
  signedOut?: boolean;
  /** The error the friend list load fails with. */
  loadFails?: string;
}

function renderRail(setup: RailSetup = {}) {
  const session = useSessionStore();
  if (!setup.signedOut) session.session = makeSession('me');
  session.restore = (async () => false) as typeof session.restore;
  const social = useSocialStore();
  const lobby = useLobbyStore();
  const room = useRoomStore();
  stores.push(session, social, lobby, room);
  const calls: string[] = [];
  social.load = async () => {
    calls.push('load');
    if (setup.loadFails) throw new Error(setup.loadFails);
  };
  social.openDirect = async (id: string) => (calls.push(`open:${id}`), 'ch');
  social.invite = async (id: string, roomId: string) => void calls.push(`invite:${id}:${roomId}`);
  social.add = async (name: string) => void calls.push(`add:${name}`);
  social.accept = async (id: string) => void calls.push(`accept:${id}`);
  social.remove = async (id: string) => void calls.push(`remove:${id}`);
  social.block = async (id: string) => void calls.push(`block:${id}`);
  lobby.joinChat = async () => void calls.push('joinChat');
  social.friends = setup.friends ?? [];
  social.presence = setup.presence ?? {};
  social.rooms = setup.rooms ?? {};
  social.unread = setup.unread ?? {};
  if (setup.ownRoom) {
    room.roomId = 'own.a';
    room.room = { seq: 1, revision: 1, phase: 'open', members: [], ...setup.ownRoom };
  }
  const { wrapper, router } = mountWithRouter(FriendsRail, { beside: setup.beside ?? false });
  const button = (label: string) => wrapper.findAll('button').find((b) => b.text() === label || b.attributes('aria-label') === label);
  return { wrapper, router, calls, social, lobby, desktop: useDesktopStore(), button };
}

describe('friends rail', () => {
  it('counts friends who are not offline and the unread messages in its tab', async () => {
    const { wrapper, social } = renderRail({
      friends: [friend('a', 'Ann'), friend('b', 'Bob'), friend('c', 'Cy'), friend('d', 'Dee', 2), friend('e', 'Eli', 3)],
      presence: { a: 'online', b: 'in_game', d: 'online', e: 'online' },
    });
    const tab = () => wrapper.findAll('[role=tab]')[0]!;
    // Cy has no presence; Dee only asked and Eli is blocked, so neither counts.
    expect(tab().text()).toBe(t('desk.rail.friends', { n: 2 }));
    social.unread = { a: 2, b: 3 };
    await flushPromises();
    expect(tab().text()).toBe(`${t('desk.rail.friends', { n: 2 })} 5`);
    expect(wrapper.findAll('.rail__friend .rail__badge').map((b) => b.text())).toEqual(['2', '3']);
  });

  it('lists requests, friends by presence, sent requests and blocks apart', () => {
    const { wrapper } = renderRail({
      friends: [friend('a', 'Ann'), friend('b', 'Bob'), friend('r', 'Rae', 2), friend('s', 'Sal', 1), friend('x', 'Xan', 3)],
      presence: { a: 'offline', b: 'room' },
      rooms: { b: 'r9' },
    });
    const headings = wrapper.findAll('.rail__heading').map((h) => h.text());
    expect(headings).toEqual([t('desk.rail.requests'), t('friends.sent'), t('friends.blockedTitle')]);
    const groups = wrapper.findAll('.rail__list').map((l) => l.findAll('.rail__name').map((n) => n.text()));
    expect(groups).toEqual([['Rae'], ['Bob', 'Ann'], ['Sal'], ['Xan']]);
    expect(wrapper.findAll('.rail__friend').map((r) => r.attributes('data-presence'))).toEqual(['room', 'offline']);
    expect(wrapper.find('.rail__friend').text()).toContain(t('presence.room'));
  });

  it('shows the empty state without friends and requests once loaded, and asks to sign in when signed out', async () => {
    const rail = renderRail();
    expect(rail.wrapper.find('.empty').text()).toBe(t('common.loading'));
    await flushPromises();
    expect(rail.wrapper.text()).toContain(t('desk.rail.empty'));
    document.body.innerHTML = '';
    setActivePinia(createPinia());
    const { wrapper, calls } = renderRail({ signedOut: true });
    expect(wrapper.text()).toContain(t('desk.rail.signIn'));
    expect(calls).toEqual([]);
  });

  it('a failed load says why and loads again on Retry; a later load by the store clears it', async () => {
    const { wrapper, calls, social, button } = renderRail({ loadFails: 'network_error' });
    await flushPromises();
    expect(wrapper.get('.empty--error').text()).toContain(t('errors.network_error'));
    await button(t('common.retry'))!.trigger('click');
    await flushPromises();
    expect(calls.filter((c) => c === 'load')).toHaveLength(2);
    expect(wrapper.find('.empty--error').exists()).toBe(true);
    // The store reloads by itself on reconnection and finds no one.
    social.friends = [];
    await flushPromises();
    expect(wrapper.find('.empty--error').exists()).toBe(false);
    expect(wrapper.text()).toContain(t('desk.rail.empty'));
  });

  it('loads the friends and joins the lobby chat when shown', async () => {
    const { calls } = renderRail();
    await flushPromises();
    expect(calls).toEqual(['load', 'joinChat']);
  });

  it('refuses a name with a blank before asking the service, and adds a good one', async () => {
    const { wrapper, calls, button } = renderRail();
    const input = wrapper.get('.rail__add-input');
    expect(input.attributes('maxlength')).toBe('24');
    await input.setValue('bad name');
    await wrapper.get('.rail__add').trigger('submit');
    await flushPromises();
    expect(calls.filter((c) => c.startsWith('add'))).toEqual([]);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([t('errors.invalid_username')]);
    await input.setValue('  good_name-1 ');
    await button(t('desk.rail.add'))!.trigger('click');
    await flushPromises();
    expect(calls).toContain('add:good_name-1');
    expect((input.element as HTMLInputElement).value).toBe('');
    expect(useToastStore().toasts.at(-1)?.text).toBe(t('friends.added'));
  });

  it('lets a friend be invited once per 15 seconds', async () => {
    vi.useFakeTimers();
    const { calls, button } = renderRail({ friends: [friend('a', 'Ann')], presence: { a: 'online' }, ownRoom: { mode: 'normal' } });
    await button(t('desk.rail.invite'))!.trigger('click');
    await flushPromises();
    expect(calls.filter((c) => c.startsWith('invite'))).toEqual(['invite:a:own.a']);
    const invited = button(t('desk.rail.invited'))!;
    expect(invited.attributes('disabled')).toBeDefined();
    await invited.trigger('click');
    vi.advanceTimersByTime(14_999);
    await flushPromises();
    expect(button(t('desk.rail.invited'))).toBeDefined();
    vi.advanceTimersByTime(1);
    await flushPromises();
    await button(t('desk.rail.invite'))!.trigger('click');
    await flushPromises();
    expect(calls.filter((c) => c.startsWith('invite'))).toHaveLength(2);
  });

  it('opens a direct chat from a row, follows it with the active chat, and goes back', async () => {
    const { wrapper, calls, social, desktop } = renderRail({ friends: [friend('a', 'Ann')], presence: { a: 'online' } });
    social.directs = { a: { lines: [{ id: 'm1', at: 0, from: 'Ann', mine: false, text: 'hi there' }] } };
    await wrapper.get('.rail__open').trigger('click');
    await flushPromises();
    expect(desktop.chatWith).toBe('a');
    expect(social.activeChat).toBe('a');
    expect(calls).toContain('open:a');
    expect(wrapper.text()).toContain('hi there');
    expect(wrapper.get('.rail__chat-name').text()).toBe('Ann');
    // Switching to the lobby chat leaves the direct chat off screen, so it counts again.
    desktop.railTab = 'chat';
    await flushPromises();
    expect(social.activeChat).toBe('');
    desktop.railTab = 'friends';
    await flushPromises();
    await wrapper.get(`[aria-label="${t('desk.rail.back')}"]`).trigger('click');
    expect(desktop.chatWith).toBe('');
    expect(social.activeChat).toBe('');
    wrapper.unmount();
  });

  it('opens a chat again once the connection is back when opening it failed', async () => {
    const { wrapper, social, desktop } = renderRail({ friends: [friend('a', 'Ann')], presence: { a: 'online' } });
    const session = useSessionStore();
    let tries = 0;
    social.openDirect = async (id: string) => {
      tries++;
      if (tries === 1) throw new Error('network_error');
      social.directs[id] = { channelId: 'ch', lines: [{ id: 'm1', at: 0, from: 'Ann', mine: false, text: 'back again' }] };
      return 'ch';
    };
    desktop.chatWith = 'a';
    await flushPromises();
    expect(tries).toBe(1);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([t('errors.network_error')]);
    session.status = 'reconnecting';
    await flushPromises();
    session.status = 'online';
    await flushPromises();
    expect(tries).toBe(2);
    expect(wrapper.text()).toContain('back again');
    // Once open, a later reconnection leaves the chat to the store's quiet rejoin.
    session.status = 'reconnecting';
    await flushPromises();
    session.status = 'online';
    await flushPromises();
    expect(tries).toBe(2);
  });

  it('beside the room keeps to the friends tab and folds', async () => {
    const { wrapper, desktop, button } = renderRail({ beside: true });
    desktop.friendsOpen = true;
    desktop.railTab = 'chat';
    await flushPromises();
    expect(wrapper.findAll('[role=tab]')).toHaveLength(1);
    expect(wrapper.find('.rail__add').exists()).toBe(true);
    await button(t('desk.rail.fold'))!.trigger('click');
    expect(desktop.friendsOpen).toBe(false);
  });

  it('hides lobby chat lines from blocked users', async () => {
    const { wrapper, lobby, desktop } = renderRail({ friends: [friend('x', 'Xan', 3)] });
    lobby.chat = [
      { id: '1', at: 0, userId: 'x', name: 'Xan', text: 'spam' },
      { id: '2', at: 0, userId: 'u', name: 'Uma', text: 'hello all' },
      { id: '3', at: 0, userId: 'me', name: 'me', text: 'hi Uma' },
    ];
    desktop.railTab = 'chat';
    await flushPromises();
    expect(wrapper.findAll('.chat__text').map((l) => l.text())).toEqual(['hello all', 'hi Uma']);
    expect(wrapper.findAll('button.chat__name').map((b) => b.text())).toEqual(['Uma:']);
  });

  it('joins an invitation room, dropping the invitation', async () => {
    const { wrapper, router, social } = renderRail();
    social.invites = [{ id: 'n1', roomId: 'r5.a', roomName: 'Fun', from: 'Ann', at: 0 }];
    await flushPromises();
    expect(wrapper.text()).toContain(t('friends.inviteFrom', { from: 'Ann', room: 'Fun' }));
    const push = vi.spyOn(router, 'push');
    await wrapper.findAll('.rail__invite button')[0]!.trigger('click');
    expect(social.invites).toEqual([]);
    expect(push).toHaveBeenCalledWith({ name: 'room', params: { id: 'r5.a' } });
  });

  it('asks before removing a friend from the row menu', async () => {
    const { wrapper, calls } = renderRail({ friends: [friend('a', 'Ann')] });
    await wrapper.get(`[aria-label="${t('room.moreActions')}"]`).trigger('click');
    const remove = [...document.querySelectorAll('[role=menuitem]')].find((m) => m.textContent?.trim() === t('friends.remove'));
    (remove as HTMLElement).click();
    await flushPromises();
    const confirm = useConfirmStore();
    expect(confirm.pending?.title).toBe(t('friends.removeTitle', { name: 'Ann' }));
    confirm.pending?.answer(true);
    await flushPromises();
    expect(calls).toContain('remove:a');
  });
});
