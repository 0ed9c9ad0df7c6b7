import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import RoomView from './RoomView.vue';
import { useConfirmStore } from '../../app/confirm';
import { useToastStore } from '../../app/toast';
import { useGameStore } from '../../game/game';
import { useRejoinStore } from '../../game/rejoin';
import { createAppRouter } from '../router';
import { setLocale, t } from '../../services/catalogue';
import { fakeGameSession } from '../../game/fake-adapter';
import { useRoomStore, type RoomState } from '../../services/room';
import { useSessionStore } from '../../services/session';
import { makeSession } from '../../services/session/fake-client';
import { useSocialStore } from '../../services/social';
import { useDesktopStore } from '../../desktop/desktop';

// Each test's room store stops with the test: its watchers follow that test's game store.
const stores: { dispose(): void; $dispose(): void }[] = [];
const mounted: { unmount(): void }[] = [];

// The screens a closing room leads to load on first use; a cold load on busy cores takes
// longer than a test's own time.
beforeAll(async () => {
  await import('../play/PlayView.vue');
}, 60_000);

beforeEach(async () => {
  setLocale('en');
  setActivePinia(createPinia());
  // A started game session with a known build on a fake engine.
  await fakeGameSession();
});

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  for (const s of stores.splice(0)) {
    s.dispose();
    s.$dispose();
  }
  vi.restoreAllMocks();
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
  mounted.push(wrapper);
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

describe('entering a room that wants a password', () => {
  // The store refuses the address's entry for the password; `answer` is the room's answer to the typed one.
  async function atPrompt(answer: string | null, path = '/rooms/r1.a') {
    const session = useSessionStore();
    session.session = makeSession('me');
    session.restore = (async () => true) as typeof session.restore;
    const room = useRoomStore();
    stores.push(room);
    const entered: string[] = [];
    const typed: string[] = [];
    room.enter = (async (_id: string, given = '') => {
      entered.push(given);
      throw new Error('room_password');
    }) as typeof room.enter;
    room.join = (async (id: string, pass = '') => {
      typed.push(pass);
      if (answer) throw new Error(answer);
      room.roomId = id;
      room.room = state;
    }) as typeof room.join;
    const router = createAppRouter(createMemoryHistory());
    await router.push(path);
    await router.isReady();
    const wrapper = mount(RoomView, { props: { id: 'r1.a' }, global: { plugins: [router] }, attachTo: document.body });
    mounted.push(wrapper);
    await flushPromises();
    const field = () => document.querySelector<HTMLInputElement>('#room-password');
    return { room, router, wrapper, entered, typed, field };
  }

  it.each([
    // [case, typed, the room's answer, sent, prompt left with, toasts, route]
    ['the right password enters', 'sesame', null, 'sesame', null, [], 'room'],
    ['a wrong one asks again with the field emptied', 'open-up', 'room_password', 'open-up', '', ['errors.room_password'], 'room'],
    ['a longer one goes cut to 64 characters', 'p'.repeat(70), null, 'p'.repeat(64), null, [], 'room'],
    ['another failure reads as any other and leads back', 'sesame', 'room_full', 'sesame', '', ['errors.room_full'], 'lobby'],
  ] as const)('%s', async (_case, text, answer, sent, left, toasts, route) => {
    const { router, wrapper, typed, field } = await atPrompt(answer);
    expect(document.querySelector('[role=dialog]')?.textContent).toContain(t('lobby.passwordPrompt'));
    const input = field()!;
    input.value = text;
    input.dispatchEvent(new Event('input'));
    await flushPromises();
    document.querySelector<HTMLFormElement>('.room-prompt')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe(route), { timeout: 5000 });
    await flushPromises();
    expect(typed).toEqual([sent]);
    expect(useToastStore().toasts.map((x) => x.text)).toEqual(toasts.map((k) => t(k)));
    // Led back, the screen goes with the route; here it shows the room or asks again.
    if (route !== 'room') return;
    expect(field()?.value ?? null).toBe(left);
    expect(wrapper.find('.room-head').exists()).toBe(left === null);
  });

  it('the password in the address is tried first; cancelling the prompt leads back', async () => {
    const { router, entered } = await atPrompt(null, '/rooms/r1.a?password=pw');
    expect(entered).toEqual(['pw']);
    document.querySelector<HTMLButtonElement>('.room-prompt .btn--ghost')!.click();
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('lobby'), { timeout: 5000 });
    expect(useToastStore().toasts).toEqual([]);
  });
});

describe('room heading', () => {
  const ranked = { mode: 'ranked', name: 'Ranked 1v1' };
  const four = [{ kind: 'human', user_id: 'me' }, { kind: 'human', user_id: 'b' }, { kind: 'human', user_id: 'c' }, { kind: 'human', user_id: 'd' }] as RoomState['slots'];
  it.each([
    ['en', ranked, 'Ranked game · 1v1'],
    ['zh-CN', ranked, '排位赛 · 1v1'],
    ['zh-CN', { ...ranked, name: 'Ranked 2v2', slots: four }, '排位赛 · 2v2'],
    // a room the players named keeps its name in every language
    ['zh-CN', { name: 'Evening' }, 'Evening'],
  ])('in %s names the room %j as %s', async (code, over, heading) => {
    setLocale(code);
    const { room, wrapper } = await inRoom();
    room.room = { ...state, ...over };
    await flushPromises();
    expect(wrapper.find('.room-head__text').text()).toBe(heading);
    expect(room.title).toBe(heading);
  });
});

describe('focus through seat changes', () => {
  const key = (el: Element, k: string) =>
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

  it('a colour chosen by keyboard keeps the focus on that control while it is sent and after the room answers', async () => {
    const { room } = await inRoom();
    let answer!: () => void;
    room.setSlot = ((index: number, fields: { color?: number }) =>
      new Promise<void>((done) => {
        answer = () => {
          const slots = [...(room.room!.slots ?? [])];
          slots[index] = { ...slots[index]!, ...fields };
          room.room = { ...room.room!, seq: room.room!.seq + 1, slots };
          done();
        };
      })) as typeof room.setSlot;
    const colour = document.querySelector<HTMLButtonElement>(`.seats__row--mine button[aria-label^="${t('room.color')}"]`)!;
    colour.focus();
    key(colour, 'ArrowDown');
    await flushPromises();
    key(colour, 'ArrowDown');
    key(colour, 'Enter');
    await flushPromises();
    expect(colour.getAttribute('aria-busy')).toBe('true');
    // A browser drops the focus of a control that becomes disabled (happy-dom does not).
    expect(colour.disabled).toBe(false);
    expect(document.activeElement).toBe(colour);
    answer();
    await flushPromises();
    expect(room.room!.slots![0]!.color).toBe(0);
    expect(colour.isConnected).toBe(true);
    expect(colour.getAttribute('aria-busy')).toBeNull();
    expect(document.activeElement).toBe(colour);
  });

  it('taking a seat carries the focus on to the first choice of the seat taken', async () => {
    const { room } = await inRoom();
    room.room = {
      ...state,
      host_id: 'h',
      slots: [{ kind: 'human', user_id: 'h' }, { kind: 'open' }],
      members: [{ user_id: 'h', name: 'Host', connected: true }, { user_id: 'me', name: 'Me', connected: true, spectator: true }],
    };
    room.takeSlot = (async (index: number) => {
      const slots = [...(room.room!.slots ?? [])];
      slots[index] = { kind: 'human', user_id: 'me' };
      room.room = { ...room.room!, seq: room.room!.seq + 1, slots, members: room.room!.members!.map((m) => ({ ...m, spectator: false })) };
    }) as typeof room.takeSlot;
    await flushPromises();
    const takeButton = [...document.querySelectorAll<HTMLButtonElement>('.seats button')].find((b) => b.textContent?.trim() === t('room.takeSlot'))!;
    takeButton.focus();
    takeButton.click();
    await flushPromises();
    expect(takeButton.isConnected).toBe(false);
    const focused = document.activeElement as HTMLElement;
    expect(focused.closest('.seats__row--mine')).not.toBeNull();
    expect(focused.getAttribute('aria-label')).toBe(`${t('room.side')} · Me`);
  });
});

describe('the host acting on a member', () => {
  const members: Partial<RoomState> = {
    slots: [{ kind: 'human', user_id: 'me' }, { kind: 'human', user_id: 'g' }],
    members: [
      { user_id: 'me', name: 'Me', connected: true },
      { user_id: 'g', name: 'Guest', connected: true },
      { user_id: 's', name: 'Watcher', connected: true, spectator: true },
    ],
  };
  // The seated guest's row menu, or the spectator's own kick button.
  const control = (where: 'menu' | 'button', name: string) =>
    document.querySelector<HTMLButtonElement>(
      where === 'menu' ? `.seats__row [aria-label="${t('room.moreActions')} · ${name}"]` : `.seats__watcher [aria-label="${t('room.kick')} · ${name}"]`,
    )!;

  it.each([
    // [case, control, member, menu entry, confirm title, answer, sent]
    ['the seat menu hands the room on', 'menu', 'Guest', 'room.transfer', 'room.transferTitle', true, [['transferHost', 'g']]],
    ['the seat menu kicks', 'menu', 'Guest', 'room.kick', 'room.kickTitle', true, [['kick', 'g']]],
    ['the spectator button kicks', 'button', 'Watcher', '', 'room.kickTitle', true, [['kick', 's']]],
    ['a kick declined sends nothing', 'button', 'Watcher', '', 'room.kickTitle', false, []],
  ] as const)('%s', async (_case, where, name, entry, title, answer, sent) => {
    const { room } = await inRoom();
    room.room = { ...state, ...members };
    const seen: [string, string][] = [];
    let done!: () => void;
    const held = (op: string) => async (id: string) => {
      seen.push([op, id]);
      await new Promise<void>((resolve) => (done = resolve));
    };
    room.kick = held('kick');
    room.transferHost = held('transferHost');
    await flushPromises();
    control(where, name).click();
    await flushPromises();
    if (entry) {
      [...document.querySelectorAll<HTMLElement>('[role=menuitem]')].find((li) => li.textContent?.trim() === t(entry))!.click();
      await flushPromises();
    }
    const confirm = useConfirmStore();
    expect(confirm.pending?.title).toBe(t(title, { name }));
    confirm.pending!.answer(answer);
    await flushPromises();
    expect(seen).toEqual(sent);
    // Busy while the room has not answered; free again once it has.
    const busy = () => (where === 'menu' ? control(where, name).getAttribute('aria-busy') === 'true' : control(where, name).disabled);
    expect(busy()).toBe(answer);
    if (!answer) return;
    done();
    await flushPromises();
    expect(busy()).toBe(false);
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

describe('a start held back', () => {
  const spectating: Partial<RoomState> = {
    slots: [{ kind: 'human', user_id: 'me' }, { kind: 'human', user_id: 'g' }],
    members: [
      { user_id: 'me', name: 'Me', connected: true },
      { user_id: 'g', name: 'Guest', connected: true },
      { user_id: 's', name: 'Watcher', connected: true, spectator: true },
    ],
  };

  it.each([
    // [case, room, the service's refusal, toast]
    ['by a spectator who is not ready, seen here', { ...spectating, ready: { g: { revision: 1 } } }, null, ['players_not_ready']],
    [
      'by the service alone',
      { ...spectating, ready: { g: { revision: 1 }, s: { revision: 1 } } },
      ['map_mismatch', 'players_not_ready'],
      ['map_mismatch', 'players_not_ready'],
    ],
  ] as const)('%s: one toast names every blocker', async (_case, over, refusal, keys) => {
    const { room, wrapper } = await inRoom();
    room.room = { ...state, ...over } as RoomState;
    useGameStore().resources = { ready: true };
    room.mapInstalled = true;
    useRejoinStore().clearForNewGame = async () => true;
    const sent: string[] = [];
    room.start = async () => {
      sent.push('start');
      if (!refusal) return;
      room.rejected = [...refusal];
      throw new Error('start_rejected');
    };
    await flushPromises();
    await wrapper.findAll('button').find((b) => b.text() === t('room.start'))!.trigger('click');
    await flushPromises();
    expect(sent).toEqual(refusal ? ['start'] : []);
    expect(useToastStore().toasts.map((x) => [x.text, x.kind])).toEqual([
      [keys.map((k) => t(`blockers.${k}`)).join('；'), 'error'],
    ]);
  });
});

describe('game files', () => {
  const X = '1a'.repeat(32);
  const Y = '2b'.repeat(32);
  // Host "me", seated guest "g" and spectator "s", all ready: only the files can block.
  const room = (files: Record<string, string | undefined>): RoomState => ({
    ...state,
    slots: [{ kind: 'human', user_id: 'me' }, { kind: 'human', user_id: 'g' }],
    members: [
      { user_id: 'me', name: 'Me', connected: true, files: files.me },
      { user_id: 'g', name: 'Guest', connected: true, files: files.g },
      { user_id: 's', name: 'Watcher', connected: true, spectator: true, files: files.s },
    ],
    ready: { g: { revision: 1 }, s: { revision: 1 } },
  });
  const marked = (w: Awaited<ReturnType<typeof inRoom>>['wrapper']) =>
    w.findAll('[data-mark="files"]').map((m) => m.element.closest('tr, li')?.textContent?.includes('Guest') ? 'Guest' : 'Watcher');

  it.each([
    ['equal files', { me: X, g: X, s: X }, []],
    ['the guest differs', { me: X, g: Y, s: X }, ['Guest']],
    ['the watcher reported none', { me: X, g: X, s: undefined }, ['Watcher']],
    ['the host reported none', { me: undefined, g: X, s: X }, ['Guest', 'Watcher']],
  ] as const)('%s: the marked members, and the start names them in one toast', async (_case, files, names) => {
    const screen = await inRoom();
    screen.room.room = room(files);
    useGameStore().resources = { ready: true };
    screen.room.mapInstalled = true;
    useRejoinStore().clearForNewGame = async () => true;
    const sent: string[] = [];
    screen.room.start = async () => void sent.push('start');
    await flushPromises();
    expect(marked(screen.wrapper)).toEqual(names);
    // Each mark says what it means to a screen reader and on hover, not by colour alone.
    for (const mark of screen.wrapper.findAll('[data-mark="files"]')) {
      expect(mark.text()).toContain(t('room.filesDiffer'));
      expect(mark.text()).toContain(t('room.filesDifferHint'));
      expect(mark.attributes('title')).toBe(t('room.filesDifferHint'));
    }
    await screen.wrapper.findAll('button').find((b) => b.text() === t('room.start'))!.trigger('click');
    await flushPromises();
    const toasts = useToastStore().toasts.map((x) => [x.text, x.kind]);
    if (!names.length) {
      expect([sent, toasts]).toEqual([['start'], []]);
      return;
    }
    expect(sent).toEqual([]);
    expect(toasts).toEqual([[t('blockers.files_mismatch', { names: names.join(', ') }), 'error']]);
    expect(toasts[0]![0]).toContain('Verify your game files');
  });

  it('a start the service refuses for the files names them in Chinese too', async () => {
    setLocale('zh-CN');
    const screen = await inRoom();
    screen.room.room = room({ me: X, g: Y, s: undefined });
    await flushPromises();
    screen.room.rejected = ['files_mismatch', 'players_not_ready'];
    await flushPromises();
    expect(useToastStore().toasts.map((x) => x.text)).toEqual([
      `游戏文件与房主不一致：Guest、Watcher。请校验游戏文件；${t('blockers.players_not_ready')}`,
    ]);
  });
});

describe('room chat', () => {
  const line = (at: number, text: string, user_id = 'g', name = 'Guest') => ({ at, user_id, name, text });

  async function chat() {
    const screen = await inRoom();
    const field = () => screen.wrapper.get('.room-side input').element as HTMLInputElement;
    const submit = async (text: string) => {
      await screen.wrapper.get('.room-side input').setValue(text);
      await screen.wrapper.get('.room-side form').trigger('submit');
      await flushPromises();
    };
    return { ...screen, field, submit, log: () => screen.wrapper.get('.room-side [role=log]').element as HTMLElement };
  }

  it('shows each line with its time, names others as buttons and words system lines', async () => {
    const { room, wrapper } = await chat();
    const at = new Date(2024, 0, 2, 9, 5).getTime();
    room.chat = [line(at, 'gl hf'), { at, system: 'joined', text: 'Guest' }, line(at + 60_000, 'mine', 'me', 'Me')];
    await flushPromises();
    const shown = wrapper
      .findAll('.room-side .chat__line')
      .map((l) => l.findAll('.chat__time, .chat__name, .chat__text').map((part) => part.text()));
    expect(shown).toEqual([
      ['[09:05]', 'Guest:', 'gl hf'],
      ['[09:05]', t('system.joined', { s: 'Guest' })],
      ['[09:06]', 'Me:', 'mine'],
    ]);
    expect(wrapper.findAll('.room-side button.chat__name').map((b) => b.text())).toEqual(['Guest:']);
  });

  it.each([
    // [case, typed, send answers, text left in the field, sent]
    ['trimmed', '  gl hf  ', 'ok', '', ['gl hf']],
    ['2048 bytes, trimmed, out whole', `  ${'漢'.repeat(682)}ab `, 'ok', '', ['漢'.repeat(682) + 'ab']],
    ['2049 bytes, kept unsent', `  ${'漢'.repeat(683)} `, 'ok', `  ${'漢'.repeat(683)} `, []],
    ['a failed send, kept', 'lost on the way', 'fails', 'lost on the way', ['lost on the way']],
  ])('sending: %s', async (_case, typed, answer, left, sent) => {
    const { room, field, submit } = await chat();
    const seen: string[] = [];
    room.sendChat = async (text: string) => {
      seen.push(text);
      if (answer === 'fails') throw new Error('network_error');
    };
    await submit(typed);
    expect(seen).toEqual(sent);
    expect(field().value).toBe(left);
  });

  it.each([
    // [distance from the end before the new line, follows to the end]
    [0, true],
    [40, true],
    [41, false],
    [400, false],
  ])('a new line %i px from the end follows: %s', async (distance, follows) => {
    const { room, log } = await chat();
    room.chat = Array.from({ length: 20 }, (_, i) => line(i, `line ${i}`));
    await flushPromises();
    const el = log();
    // The new line makes the log 30 px taller once it shows.
    Object.defineProperty(el, 'scrollHeight', {
      configurable: true,
      get: () => (el.querySelectorAll('.chat__line').length > 20 ? 1030 : 1000),
    });
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 200 });
    el.scrollTop = 1000 - 200 - distance;
    room.chat = [...room.chat, line(99, 'new')];
    await flushPromises();
    expect(el.scrollTop).toBe(follows ? 1030 : 1000 - 200 - distance);
  });
});

describe('invite dialog', () => {
  async function inviting(friends: { id: string; name: string }[]) {
    const screen = await inRoom();
    const social = useSocialStore();
    social.load = async () => undefined;
    social.friends = friends.map((f) => ({ state: 0, user: { id: f.id, username: f.name } }));
    for (const f of friends) social.presence[f.id] = 'online';
    const invited: [string, string][] = [];
    social.invite = async (id: string, room: string) => void invited.push([id, room]);
    await screen.wrapper.findAll('button').find((b) => b.text() === t('room.invite'))!.trigger('click');
    await flushPromises();
    const dialog = () => document.querySelector('[role=dialog]');
    return { ...screen, dialog, invited };
  }

  it.each([
    // [case, friends, title, hint, offers the friends rail]
    ['no friends yet', [], 'friends.none', 'friends.noneHint', true],
    ['every friend here already', [{ id: 'me', name: 'Me' }], 'room.inviteAllHere', '', false],
  ])('%s: says so, offering no field it does not have', async (_case, friends, title, hint, rail) => {
    const { dialog } = await inviting(friends);
    expect(dialog()!.querySelector('.empty__title')!.textContent).toBe(t(title));
    expect(dialog()!.querySelector('.empty__hint')?.textContent ?? '').toBe(hint ? t(hint) : '');
    expect(dialog()!.querySelector('input')).toBeNull();
    const open = [...dialog()!.querySelectorAll('button')].find((b) => b.textContent?.trim() === t('desk.rail.unfold'));
    expect(!!open).toBe(rail);
    if (!open) return;
    open.click();
    await flushPromises();
    expect(useDesktopStore().friendsOpen).toBe(true);
    expect(dialog()).toBeNull();
  });

  it('closes once the invitation is sent', async () => {
    const { dialog, invited } = await inviting([{ id: 'f1', name: 'Finn' }]);
    const button = dialog()!.querySelector<HTMLButtonElement>(`[aria-label="${t('friends.invite')} · Finn"]`)!;
    button.click();
    await flushPromises();
    expect(invited).toEqual([['f1', 'r1.a']]);
    expect(useToastStore().toasts.map((x) => [x.text, x.kind])).toContainEqual([t('room.invited'), 'success']);
    expect(dialog()).toBeNull();
  });
});
