import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import { nextTick } from 'vue';
import GamePanel from './GamePanel.vue';
import StatusBar from './StatusBar.vue';
import GameAnnouncer from './GameAnnouncer.vue';
import { useGameStore } from '../../game/game';
import { useRoomStore, type RoomState } from '../../services/room';
import { useDesktopStore } from '../../desktop/desktop';
import { useToastStore } from '../../app/toast';
import { useSessionStore } from '../../services/session';
import { createAppRouter } from '../router';
import { setLocale, t } from '../../services/catalogue';

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('game panel', () => {
  it('follows a flood of engine lines at most four times a second', async () => {
    const game = useGameStore();
    Object.assign(game, { phase: 'running', gameId: 'g1', status: '' });
    useRoomStore().room = { name: 'Friday night', map: { name: 'Dustbowl' } } as RoomState;
    const w = mount(GamePanel);
    expect(w.find('h2').text()).toBe('The game window is open');
    expect(w.text()).toContain('Friday night · Dustbowl');
    for (let i = 0; i < 500; i++) {
      game.status = i < 499 ? `frame ${i}` : 'Loading map';
      await nextTick();
    }
    expect(w.find('h2').text()).toBe('The game window is open');
    vi.advanceTimersByTime(250);
    await nextTick();
    expect(w.find('h2').text()).toBe('Loading…');
    w.unmount();
  });

  it.each([
    [true, 'The launcher moved to the tray'],
    [false, 'The launcher stays in the background'],
  ])('says where the launcher went (hideOnPlay %s)', (hide, text) => {
    useGameStore().phase = 'running';
    useDesktopStore().hideOnPlay = hide;
    const w = mount(GamePanel);
    expect(w.text()).toContain(text);
    w.unmount();
  });
});

describe('game announcement', () => {
  it('speaks a starting and a running game in the language chosen now, not the one of the moment', async () => {
    setLocale('zh-CN');
    const game = useGameStore();
    const w = mount(GameAnnouncer);
    const region = () => w.get('[aria-live="polite"]');
    expect(region().text()).toBe('');
    game.phase = 'spawning';
    await nextTick();
    expect(region().text()).toBe('正在启动游戏…');
    setLocale('en');
    await nextTick();
    expect(region().text()).toBe('Starting the game…');
    game.phase = 'running';
    await nextTick();
    expect(region().text()).toBe(t('desk.game.running'));
    expect(region().text()).not.toBe('');
    // Back to idle keeps the last words; nothing new is said.
    game.phase = 'idle';
    await nextTick();
    expect(region().text()).toBe(t('desk.game.running'));
    w.unmount();
  });
});

describe('status bar', () => {
  it.each([
    ['game_over', '/solo', { text: 'closedOver', kind: 'info' }, true],
    ['kicked', '/solo', { text: 'closedKicked', kind: 'error' }, true],
    ['left', '/solo', null, false],
    ['kicked', '/rooms/r1', null, false],
  ])('room closed with %s on %s', async (reason, path, notice, reset) => {
    const room = useRoomStore();
    const resetRoom = vi.spyOn(room, 'reset');
    const session = useSessionStore();
    (session as unknown as { session: unknown }).session = { user_id: 'u', username: 'ada' };
    session.restore = (async () => true) as typeof session.restore;
    const router = createAppRouter(createMemoryHistory());
    await router.push(path);
    const w = mount(StatusBar, { global: { plugins: [router] } });
    await flushPromises();
    room.closed = reason;
    await nextTick();
    const last = useToastStore().toasts.at(-1);
    if (notice) {
      expect(last).toMatchObject({ kind: notice.kind, text: t(`room.${notice.text}`) });
      expect(last?.text).not.toBe(`room.${notice.text}`);
    } else expect(last).toBeUndefined();
    expect(resetRoom).toHaveBeenCalledTimes(reset ? 1 : 0);
    w.unmount();
  });

  it.each([
    ['en', true, 'Ready', 'Game files · Ready'],
    ['en', false, 'Not ready', 'Game files · Not ready'],
    ['zh-CN', true, '就绪', '游戏文件 · 就绪'],
  ])('in %s names the readiness item (files ready %s) apart from the room\'s Ready button', async (code, ready, shown, name) => {
    setLocale(code);
    useGameStore().resources = { ready };
    const router = createAppRouter(createMemoryHistory());
    await router.push('/solo');
    const w = mount(StatusBar, { global: { plugins: [router] } });
    await flushPromises();
    const item = w.get('[data-test="readiness"]');
    expect(item.text()).toBe(shown);
    expect(item.attributes('aria-label')).toBe(name);
    // The visible words stay part of the name; the room's buttons are named otherwise.
    expect(name).toContain(shown);
    expect([t('room.ready'), t('room.unready')]).not.toContain(item.attributes('aria-label'));
    w.unmount();
  });

  it('shows the in-game item with a ticking time outside the play section', async () => {
    vi.setSystemTime(1_000_000);
    const desktop = useDesktopStore();
    desktop.inGame = true;
    desktop.gameSince = 1_000_000 - 65_000;
    const router = createAppRouter(createMemoryHistory());
    await router.push('/solo');
    const w = mount(StatusBar, { global: { plugins: [router] } });
    await flushPromises();
    expect(w.text()).toContain('In game 1:05 · View');
    vi.advanceTimersByTime(1000);
    await nextTick();
    expect(w.text()).toContain('In game 1:06 · View');
    w.unmount();
  });
});
