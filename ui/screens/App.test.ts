import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import App from './App.vue';
import { createAppRouter } from './router';
import { fakeRealtime } from '../services/fake-realtime';
import { setLocale } from '../services/catalogue';
import { useRoomStore, type RoomState } from '../services/room';
import { useSocialStore } from '../services/social';
import { useGameStore, type Phase } from '../game/game';

const rt = fakeRealtime();

// The first load of the lobby screen and the page's later chunks compiles them, seconds on a busy
// machine: done once here, outside the tests' own time.
beforeAll(async () => {
  await Promise.all([import('./play/PlayView.vue'), import('./game/GameRoot.vue'), import('./MatchFoundDialog.vue')]);
}, 60_000);

afterEach(() => {
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

async function app() {
  setLocale('en');
  const session = await rt.online('me');
  session.restore = (async () => true) as typeof session.restore;
  const router = createAppRouter(createMemoryHistory());
  await router.push('/lobby');
  const wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body });
  await flushPromises();
  return { wrapper, session, social: useSocialStore(), room: useRoomStore(), sock: rt.socket() };
}

const published = (sock: ReturnType<typeof rt.socket>) => sock.named('updateStatus').map((c) => c[1]);

describe('the root of the page', () => {
  it('publishes the own status whenever it changes while online', async () => {
    const { wrapper, room, sock } = await app();
    expect(published(sock)).toEqual(['{"state":"online"}']);
    room.roomId = 'r1.a';
    room.room = { seq: 1, revision: 1, phase: 'open' } as RoomState;
    await flushPromises();
    room.room = { seq: 2, revision: 2, phase: 'open' } as RoomState;
    await flushPromises();
    room.room = { seq: 3, revision: 2, phase: 'connecting' } as RoomState;
    await flushPromises();
    room.room = { seq: 4, revision: 2, phase: 'playing' } as RoomState;
    await flushPromises();
    expect(published(sock)).toEqual([
      '{"state":"online"}',
      '{"state":"room","room":"r1.a"}',
      '{"state":"in_game","room":"r1.a"}',
    ]);

    // Not while the connection is down; again once it is back.
    sock.lose('gone');
    room.roomId = '';
    await flushPromises();
    await vi.waitFor(() => expect(published(rt.socket())).toEqual(['{"state":"online"}']), { timeout: 3000 });
    wrapper.unmount();
  });

  it('prefixes the title with the count of invitations, friend requests and unread messages', async () => {
    const { wrapper, social } = await app();
    expect(document.title).toBe('Lobby · KESTREL');
    social.invites = [{ id: 'n1', roomId: 'r', roomName: 'R', from: 'x', at: 0 }];
    social.friends = [{ state: 2, user: { id: 'u2', username: 'Two' } }];
    social.unread = { u3: 1 };
    await flushPromises();
    expect(document.title).toBe('(3) Lobby · KESTREL');
    wrapper.unmount();
  });

  // Another window signed in as someone else: the page starts afresh, but never under a game.
  it.each([
    ['idle', true],
    ['finished', true],
    ['error', true],
    ['spawning', false],
    ['running', false],
  ] as const)('an identity change while the game is %s reloads at once: %s', async (phase, atOnce) => {
    const reload = vi.spyOn(window.location, 'reload').mockImplementation(() => undefined);
    const { wrapper, session } = await app();
    const game = useGameStore();
    game.phase = phase as Phase;
    await flushPromises();
    session.identityChanged = true;
    await flushPromises();
    expect(reload).toHaveBeenCalledTimes(atOnce ? 1 : 0);
    if (!atOnce) {
      game.phase = phase === 'spawning' ? 'running' : 'finished';
      await flushPromises();
      expect(reload).toHaveBeenCalledTimes(phase === 'spawning' ? 0 : 1);
      game.phase = 'finished';
      await flushPromises();
      expect(reload).toHaveBeenCalledTimes(1);
    }
    wrapper.unmount();
  });
});
