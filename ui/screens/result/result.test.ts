import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import { setLocale, t } from '../../services/catalogue';
import { makeSession } from '../../services/session/fake-client';
import { useSessionStore } from '../../services/session';
import { useRoomStore } from '../../services/room';
import { useDesktopStore } from '../../desktop/desktop';
import { useGameStore } from '../../game/game';
import { useLastGameStore, type GameRecord } from '../../game/lastGame';
import { toBase64Url } from '../../game/bytes';
import { useToastStore } from '../../app/toast';
import { createAppRouter } from '../router';
import ResultPanel from './ResultPanel.vue';
import { durationText, ratingText, resultOf, styleOf, type RecordPlayer } from './result';

const stores: { dispose?(): void }[] = [];

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
});

afterEach(() => {
  for (const s of stores.splice(0)) s.dispose?.();
  document.body.innerHTML = '';
});

describe('a player result', () => {
  const me = (over: RecordPlayer = {}): RecordPlayer => ({ user_id: 'me', name: 'Me', result: { outcome: 'win' }, ...over });
  it.each<[string, Partial<GameRecord>, RecordPlayer | undefined, string, string]>([
    ['a win', {}, me(), 'win', 'win'],
    ['a loss', {}, me({ result: { outcome: 'loss' } }), 'loss', 'loss'],
    ['a draw', {}, me({ result: { outcome: 'draw' } }), 'draw', 'other'],
    ['a game that never started', { status: 'aborted' }, me(), 'aborted', 'other'],
    ['a watched game', {}, me({ spectator: true }), 'spectated', 'other'],
    ['leaving, whatever the outcome says', {}, me({ done: 'left' }), 'left', 'loss'],
    ['a disputed game', { outcome: 'disputed' }, me(), 'disputed', 'other'],
    ['no outcome yet', {}, me({ result: null }), 'unknown', 'other'],
    ['not a player of it', {}, undefined, 'unknown', 'other'],
  ])('%s', (_, game, player, result, style) => {
    const r = resultOf({ game_id: 'g', status: 'finished', ...game }, player);
    expect(r).toBe(result);
    expect(styleOf(r)).toBe(style);
  });
});

describe('result texts', () => {
  it.each<[unknown, string]>([
    [undefined, ''],
    [0, '+0'],
    [15.5, '+16'],
    [-12.6, '-13'],
    [-3, '-3'],
    ['7', ''],
  ])('rating change %s shows %j', (delta, text) => {
    expect(ratingText(delta)).toBe(text);
  });

  it.each<[unknown, unknown, string]>([
    ['2026-01-01T10:00:00Z', '2026-01-01T10:07:09Z', '7:09'],
    ['2026-01-01T10:00:00Z', '2026-01-01T11:02:03Z', '1:02:03'],
    ['2026-01-01T10:00:00Z', '', '—'],
    ['2026-01-01T10:00:00Z', undefined, '—'],
    ['', '2026-01-01T10:00:00Z', '—'],
    ['2026-01-01T10:00:00Z', 'not a time', '—'],
  ])('from %s to %s lasts %s', (start, end, text) => {
    expect(durationText(start, end)).toBe(text);
  });
});

function game(over: Partial<GameRecord> = {}): GameRecord {
  return {
    game_id: 'g-1',
    status: 'finished',
    map_name: 'Frost Bite',
    map_sha256: 'ab'.repeat(32),
    started_at: '2026-01-01T10:00:00Z',
    finished_at: '2026-01-01T10:12:30Z',
    has_replay: false,
    players: [
      { user_id: 'me', name: 'Me', result: { outcome: 'win' } },
      { user_id: 'u2', name: 'Una', result: { outcome: 'loss' } },
      { user_id: 'u3', name: 'Watcher', spectator: true },
    ],
    ...over,
  };
}

function render(record: GameRecord, inRoom = false) {
  const session = useSessionStore();
  session.session = makeSession('me');
  session.restore = (async () => false) as typeof session.restore;
  const room = useRoomStore();
  stores.push(session, room);
  if (inRoom) {
    room.roomId = 'r1.a';
    room.room = { seq: 1, revision: 1, phase: 'open', members: [] };
  }
  const lastGame = useLastGameStore();
  lastGame.started(record.game_id);
  lastGame.result = record;
  const router = createAppRouter(createMemoryHistory());
  const push = vi.spyOn(router, 'push').mockResolvedValue(undefined);
  const wrapper = mount(ResultPanel, { global: { plugins: [router] }, attachTo: document.body });
  const buttons = () => wrapper.findAll('button').map((b) => b.text());
  const press = (key: string) => wrapper.findAll('button').find((b) => b.text() === t(key))!.trigger('click');
  return { wrapper, push, lastGame, session, buttons, press, desktop: useDesktopStore() };
}

describe('result panel', () => {
  it('shows the result, the rating change, the game line and the players who played', () => {
    const { wrapper } = render(game({ queue: '1v1', rating_delta: 0 }));
    expect(wrapper.get('h2').text()).toBe(t('stats.win'));
    expect(wrapper.get('.result__delta').text()).toBe('+0');
    expect(wrapper.classes()).toContain('result--win');
    expect(wrapper.get('.result__line').text()).toBe('Frost Bite · 1v1 · 12:30');
    expect(wrapper.findAll('.result__player').map((p) => p.text())).toEqual([
      `MEMe${t('stats.win')}`,
      `UNUna${t('stats.loss')}`,
    ]);
  });

  it('shows a player who left in the loss style, without a queue or a rating change', () => {
    const { wrapper } = render(
      game({ finished_at: '', players: [{ user_id: 'me', name: 'Me', done: 'left', result: { outcome: 'win' } }] }),
    );
    expect(wrapper.get('h2').text()).toBe(t('stats.left'));
    expect(wrapper.classes()).toContain('result--loss');
    expect(wrapper.find('.result__delta').exists()).toBe(false);
    expect(wrapper.get('.result__line').text()).toBe('Frost Bite · —');
  });

  it.each<[string, Partial<GameRecord>, boolean, string[]]>([
    ['a ranked game, even from its room', { queue: '1v1' }, true, ['desk.result.again', 'desk.result.stats', 'desk.result.close']],
    ['a room game while still in the room', {}, true, ['desk.result.backToRoom', 'desk.result.stats', 'desk.result.close']],
    ['a room game after the room closed', { has_replay: true }, false, ['desk.result.backToLobby', 'desk.result.watch', 'desk.result.stats', 'desk.result.close']],
  ])('offers the right buttons after %s', (_, over, inRoom, keys) => {
    const { buttons } = render(game(over), inRoom);
    expect(buttons()).toEqual(keys.map((k) => t(k)));
  });

  it('searches again in the same queue from the room of a ranked game', async () => {
    const { press, push, lastGame, desktop } = render(game({ queue: '2v2' }), true);
    await press('desk.result.again');
    expect(lastGame.result).toBeNull();
    expect(lastGame.id).toBe('');
    expect(desktop.pendingSearch).toBe('2v2');
    expect(push).toHaveBeenCalledWith({ name: 'lobby' });
  });

  it.each<[string, boolean, unknown]>([
    ['back to the room', true, { name: 'room', params: { id: 'r1.a' } }],
    ['back to the lobby', false, { name: 'lobby' }],
  ])('goes %s', async (_, inRoom, to) => {
    const { press, push, lastGame, desktop } = render(game(), inRoom);
    await press(inRoom ? 'desk.result.backToRoom' : 'desk.result.backToLobby');
    expect(lastGame.result).toBeNull();
    expect(desktop.pendingSearch).toBe('');
    expect(push).toHaveBeenCalledWith(to);
  });

  it('opens the statistics or just closes', async () => {
    const first = render(game());
    await first.press('desk.result.stats');
    expect(first.push).toHaveBeenCalledWith({ name: 'stats' });
    expect(first.lastGame.result).toBeNull();
    document.body.innerHTML = '';
    setActivePinia(createPinia());
    const second = render(game());
    await second.press('desk.result.close');
    expect(second.lastGame.result).toBeNull();
    expect(second.push).not.toHaveBeenCalled();
  });

  it('downloads the replay and hands it to the game session, or shows the failure', async () => {
    const { press, session, lastGame } = render(game({ has_replay: true }));
    const played: [string, number[]][] = [];
    const store = useGameStore();
    store.launchReplay = async (digest: string, data: Uint8Array) => void played.push([digest, [...data]]);
    const rpc = vi.spyOn(session, 'rpc').mockResolvedValueOnce({ data: toBase64Url(new Uint8Array([31, 139, 8])) });
    await press('desk.result.watch');
    await flushPromises();
    expect(rpc).toHaveBeenCalledWith('replay.download', { game_id: 'g-1' });
    expect(played).toEqual([['ab'.repeat(32), [31, 139, 8]]]);
    expect(lastGame.result).toBeNull();

    lastGame.result = game({ has_replay: true });
    await flushPromises();
    rpc.mockRejectedValueOnce(new Error('not_found'));
    await press('desk.result.watch');
    await flushPromises();
    expect(played).toHaveLength(1);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([t('errors.not_found')]);
  });
});
