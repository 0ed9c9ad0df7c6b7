import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { DESKTOP_KEY, useDesktopStore } from './desktop';
import { ALERTS_KEY, useAttentionStore } from './attention';

// One audio context serves the whole page, so one fake serves the whole file.
const started: [number, number, number][] = [];
const ramps: [number, number][] = [];
class FakeContext {
  currentTime = 10;
  destination = {};
  resume = vi.fn(async () => undefined);
  createOscillator() {
    const osc = {
      type: '',
      frequency: { value: 0 },
      connect: () => undefined,
      start: (at: number) => started.push([osc.frequency.value, at, -1]),
      stop: (at: number) => (started.at(-1)![2] = at),
    };
    return osc;
  }
  createGain() {
    return {
      gain: {
        setValueAtTime: (v: number, at: number) => ramps.push([v, at]),
        exponentialRampToValueAtTime: (v: number, at: number) => ramps.push([v, at]),
      },
      connect: () => undefined,
    };
  }
}
vi.stubGlobal('AudioContext', FakeContext);

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
});

afterEach(() => {
  delete window.kestrelHost;
  vi.restoreAllMocks();
});

describe('desktop preferences', () => {
  it.each([
    ['missing', null, { closeAction: 'ask', hideOnPlay: true, quietInGame: true, notifications: true }],
    ['corrupt', '{not json', { closeAction: 'ask', hideOnPlay: true }],
    ['a list', '[1,2]', { closeAction: 'ask' }],
    ['wrong types', '{"closeAction":"explode","hideOnPlay":"no"}', { closeAction: 'ask', hideOnPlay: true }],
    ['stored', '{"closeAction":"tray","hideOnPlay":false,"setupSkipped":true}', { closeAction: 'tray', hideOnPlay: false, setupSkipped: true, notifications: true }],
  ])('%s value', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem(DESKTOP_KEY, stored);
    expect(useDesktopStore()).toMatchObject(expected);
  });

  it('saves the persisted fields together and not the overlay flags', () => {
    localStorage.setItem(DESKTOP_KEY, '{bad');
    const desktop = useDesktopStore();
    desktop.closeAction = 'quit';
    desktop.settingsTab = 'client';
    expect(JSON.parse(localStorage.getItem(DESKTOP_KEY)!)).toEqual({
      closeAction: 'quit',
      hideOnPlay: true,
      quietInGame: true,
      notifications: true,
      setupSkipped: false,
      friendsOpen: false,
    });
  });

  it.each([
    ['', false, { chatWith: '', friendsOpen: false }],
    ['u2', true, { chatWith: 'u2', friendsOpen: true }],
  ])('openRail(%j, %s)', (chat, unfold, expected) => {
    const desktop = useDesktopStore();
    desktop.railTab = 'chat';
    desktop.openRail(chat, unfold);
    expect(desktop).toMatchObject({ railTab: 'friends', ...expected });
  });
});

describe('attention', () => {
  function host() {
    const calls: [string, unknown][] = [];
    window.kestrelHost = {
      invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
        calls.push([name, args]);
        if (name === 'kest_notify') throw new Error('no notification daemon');
        return null;
      }),
      listen: vi.fn(async () => () => undefined),
    };
    return calls;
  }

  it('stores its two preferences, ignoring a corrupt value', () => {
    localStorage.setItem(ALERTS_KEY, 'nonsense');
    const attention = useAttentionStore();
    expect(attention.sound).toBe(true);
    attention.sound = false;
    expect(JSON.parse(localStorage.getItem(ALERTS_KEY)!)).toEqual({ sound: false, desktop: false });
  });

  it.each([
    // focused, force, inGame, quiet, notifications → chime, host calls
    ['focused', true, false, false, true, true, false, []],
    ['focused, forced', true, true, false, true, true, true, []],
    ['unfocused', false, false, false, true, true, true, ['kest_attention', 'kest_notify']],
    ['unfocused, no notifications', false, false, false, true, false, true, ['kest_attention']],
    ['unfocused, quiet in game', false, false, true, true, true, true, []],
    ['unfocused, in game but not quiet', false, false, true, false, true, true, ['kest_attention', 'kest_notify']],
  ] as const)('alert %s', async (_n, focused, force, inGame, quiet, notifications, chimes, expected) => {
    const calls = host();
    vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
    const desktop = useDesktopStore();
    Object.assign(desktop, { inGame, quietInGame: quiet, notifications });
    const attention = useAttentionStore();
    started.length = 0;
    attention.alert('Match found', 'Accept it', force);
    await Promise.resolve();
    expect(started).toHaveLength(chimes ? 2 : 0);
    expect(calls.map((c) => c[0])).toEqual(expected);
    if (expected.length) expect(calls[0]![1]).toEqual({ urgent: false });
  });

  it('raise asks for urgent attention', () => {
    const calls = host();
    useAttentionStore().raise();
    expect(calls).toEqual([['kest_attention', { urgent: true }]]);
  });

  it('chime plays 660 Hz then 880 Hz with the envelope, and only with sound on', () => {
    started.length = 0;
    ramps.length = 0;
    const attention = useAttentionStore();
    attention.sound = false;
    attention.chime();
    expect(started).toEqual([]);
    attention.sound = true;
    attention.chime();
    expect(started.map(([hz, at, stop]) => [hz, +(at - 10).toFixed(2), +(stop - 10).toFixed(2)])).toEqual([
      [660, 0, 0.32],
      [880, 0.16, 0.48],
    ]);
    expect(ramps.slice(0, 3).map(([v, at]) => [v, +(at - 10).toFixed(2)])).toEqual([
      [0.0001, 0],
      [0.18, 0.02],
      [0.0001, 0.3],
    ]);
  });
});
