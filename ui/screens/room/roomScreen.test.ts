import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import RoomView from './RoomView.vue';
import { useToastStore } from '../controls/toast';
import { useGameStore } from '../../game/game';
import { createAppRouter } from '../router';
import { setLocale, t } from '../../services/catalogue';
import { setGameLink } from '../../services/links';
import { useRoomStore, type RoomState } from '../../services/room';
import { useSessionStore } from '../../services/session';
import { makeSession } from '../../services/session/fake-client';

const stores: { dispose(): void }[] = [];

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
  // A linked game session with a known build, so the screen does not wait for one.
  setGameLink({
    build: () => 'b1',
    phase: () => 'idle',
    resources: () => ({ ready: true }),
    ensureMap: async () => true,
    launch: async () => undefined,
    uploadReplay: async () => undefined,
    started: () => undefined,
  });
});

afterEach(() => {
  for (const s of stores.splice(0)) s.dispose();
  setGameLink();
  document.body.innerHTML = '';
});

const state: RoomState = {
  seq: 1,
  revision: 1,
  phase: 'open',
  mode: 'normal',
  name: 'Evening',
  host_id: 'me',
  build: 'b1',
  map: { sha256: 'a'.repeat(64), name: 'Lake', players: 2 },
  slots: [{ kind: 'human', user_id: 'me' }, { kind: 'open' }],
  members: [{ user_id: 'me', name: 'Me', connected: true }],
};

async function inRoom() {
  const session = useSessionStore();
  session.session = makeSession('me');
  session.restore = (async () => true) as typeof session.restore;
  const room = useRoomStore();
  stores.push(room);
  room.roomId = 'r1.a';
  room.room = state;
  const router = createAppRouter(createMemoryHistory());
  await router.push('/rooms/r1.a');
  await router.isReady();
  const wrapper = mount(RoomView, { props: { id: 'r1.a' }, global: { plugins: [router] }, attachTo: document.body });
  await flushPromises();
  return { room, router, wrapper };
}

describe('the room closing under the screen', () => {
  it.each([
    ['kicked', 'room.closedKicked', 'error', 'lobby', {}],
    ['host_left', 'room.closedHost', 'error', 'lobby', {}],
    ['game_over', 'room.closedOver', 'info', 'lobby', {}],
    ['match_declined', 'room.closedDeclined', 'error', 'lobby', { mode: 'match' }],
    ['something_new', 'room.closedEmpty', 'error', 'lobby', {}],
  ])('%s shows its reason, resets the store and leaves', async (reason, key, kind, route, query) => {
    const { room, router, wrapper } = await inRoom();
    expect(wrapper.find('h1').text()).toContain('Evening');
    room.closed = reason;
    // The next route loads its screen first.
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe(route), { timeout: 5000 });
    expect(useToastStore().toasts.map((x) => [x.text, x.kind])).toContainEqual([t(key), kind]);
    expect(room.room).toBeNull();
    expect(router.currentRoute.value.query).toEqual(query);
  });

  it('leaving by hand is no notice', async () => {
    const { room, router } = await inRoom();
    room.closed = 'left';
    await flushPromises();
    expect(useToastStore().toasts).toEqual([]);
    expect(router.currentRoute.value.name).toBe('room');
    expect(room.room).not.toBeNull();
  });
});

describe('start', () => {
  it('with a blocker names it in one toast and sends nothing', async () => {
    const { room, wrapper } = await inRoom();
    useGameStore().resources = { ready: true };
    room.mapInstalled = true;
    await flushPromises();
    let sent = 0;
    room.start = async () => void sent++;
    const button = wrapper.findAll('button').find((b) => b.text() === t('room.start'))!;
    await button.trigger('click');
    await flushPromises();
    expect(sent).toBe(0);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([t('blockers.not_enough_players')]);
    expect(wrapper.text()).toContain(t('blockers.not_enough_players'));
  });
});

describe('room chat', () => {
  it.each([
    ['2048 bytes goes out whole', '漢'.repeat(682) + 'ab', true],
    ['2049 bytes stays in the field', '漢'.repeat(683), false],
  ])('a line of %s', async (_, text, sent) => {
    const { room, wrapper } = await inRoom();
    const lines: string[] = [];
    room.sendChat = async (body: string) => void lines.push(body);
    const input = wrapper.find('.chat__input');
    await input.setValue(`  ${text} `);
    await wrapper.find('.chat__form').trigger('submit');
    await flushPromises();
    expect(lines).toEqual(sent ? [text] : []);
    expect((input.element as HTMLInputElement).value).toBe(sent ? '' : `  ${text} `);
  });
});
