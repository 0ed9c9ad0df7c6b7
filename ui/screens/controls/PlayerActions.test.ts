import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import PlayerActions from './PlayerActions.vue';
import { useConfirmStore } from '../../app/confirm';
import { setLocale, t } from '../../services/catalogue';
import { makeSession } from '../../services/session/fake-client';
import { useRoomStore, type RoomState } from '../../services/room';
import { useSessionStore } from '../../services/session';
import { useSocialStore } from '../../services/social';
import { createAppRouter } from '../router';

const stores: { dispose(): void }[] = [];

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
});

afterEach(() => {
  for (const s of stores.splice(0)) s.dispose();
  document.body.innerHTML = '';
});

interface Setup {
  state?: number;
  presence?: 'online' | 'room' | 'offline';
  theirRoom?: string;
  ownRoom?: Partial<RoomState>;
  user?: string;
}

function render(setup: Setup) {
  const session = useSessionStore();
  session.session = makeSession('me');
  session.restore = (async () => false) as typeof session.restore;
  const social = useSocialStore();
  const room = useRoomStore();
  stores.push(session, social, room);
  const user = setup.user ?? 'u1';
  if (setup.state !== undefined) social.friends = [{ state: setup.state, user: { id: user, username: 'Una' } }];
  if (setup.presence) social.presence[user] = setup.presence;
  if (setup.theirRoom) social.rooms[user] = setup.theirRoom;
  if (setup.ownRoom) {
    room.roomId = 'own.a';
    room.room = { seq: 1, revision: 1, phase: 'open', members: [], ...setup.ownRoom };
  }
  const blocked: string[] = [];
  social.block = async (id: string) => void blocked.push(id);
  const wrapper = mount(PlayerActions, {
    props: { userId: user, name: 'Una' },
    global: { plugins: [createAppRouter(createMemoryHistory())] },
    attachTo: document.body,
  });
  return { wrapper, blocked, labels: () => wrapper.text() };
}

const labels = (...keys: string[]) => keys.map((k) => t(k));

describe('player actions', () => {
  it.each<[string, Setup, string[]]>([
    ['a stranger', {}, labels('friends.add', 'friends.stats', 'friends.block')],
    ['a sent request', { state: 1 }, labels('friends.requestSent', 'friends.stats', 'friends.block')],
    ['a received request', { state: 2 }, labels('friends.acceptRequest', 'friends.stats', 'friends.block')],
    [
      'a friend in a room',
      { state: 0, presence: 'room', theirRoom: 'r9.a' },
      labels('friends.joinRoom', 'friends.message', 'friends.stats', 'friends.block'),
    ],
    [
      'an online friend while the user is in a room',
      { state: 0, presence: 'online', ownRoom: { mode: 'normal' } },
      labels('friends.invite', 'friends.message', 'friends.stats', 'friends.block'),
    ],
    [
      'a friend already in the own room',
      {
        state: 0,
        presence: 'room',
        theirRoom: 'own.a',
        ownRoom: { members: [{ user_id: 'u1', name: 'Una' }] },
      },
      labels('friends.message', 'friends.stats', 'friends.block'),
    ],
    ['an online friend while in a ranked room', { state: 0, presence: 'online', ownRoom: { mode: 'ranked' } }, labels('friends.message', 'friends.stats', 'friends.block')],
    ['an offline friend while in a room', { state: 0, presence: 'offline', ownRoom: {} }, labels('friends.message', 'friends.stats', 'friends.block')],
    ['a blocked user', { state: 3 }, labels('friends.stats', 'friends.unblock')],
    ['oneself', { user: 'me' }, labels('friends.stats')],
  ])('for %s', (_, setup, expected) => {
    const { labels: shown } = render(setup);
    expect(shown()).toBe(expected.join(''));
  });

  it('blocks only after the confirmation says yes', async () => {
    const { wrapper, blocked } = render({ state: 0 });
    const button = () => wrapper.findAll('button').find((b) => b.text() === t('friends.block'))!;
    await button().trigger('click');
    const confirm = useConfirmStore();
    expect(confirm.pending?.title).toBe(t('friends.blockTitle', { name: 'Una' }));
    confirm.pending?.answer(false);
    await flushPromises();
    expect(blocked).toEqual([]);
    await button().trigger('click');
    confirm.pending?.answer(true);
    await flushPromises();
    expect(blocked).toEqual(['u1']);
  });
});
