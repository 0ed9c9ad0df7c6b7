// The solo screen: its campaign rules, and the screen over a fake engine and the real game store.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { setLocale } from '../../services/catalogue';
import { useSessionStore } from '../../services/session';
import { setEngineAdapter, type Campaign } from '../../game/adapter';
import { fakeAdapter } from '../../game/fake-adapter';
import { CAMPAIGN_PROGRESS_KEY, useGameStore } from '../../game/game';
import { campaignState, campaignsError, mainLabel, playableCampaigns, readSoloSpeed, SOLO_SPEED_KEY } from './solo';
import SoloView from './SoloView.vue';

// The room dialog is its own screen's business; here it only has to open and close.
vi.mock('../create/CreateRoomDialog.vue', async () => {
  const { defineComponent, h } = await import('vue');
  return {
    __esModule: true,
    default: defineComponent({
      emits: ['close'],
      setup: (_p, { emit }) => () => h('button', { 'data-test': 'create-room-close', onClick: () => emit('close') }),
    }),
  };
});

const mission = (scenario: string, name = '') => ({ scenario, name });
const ALLIED: Campaign = {
  id: 'allied',
  name: 'ALLIES',
  description: 'Allied campaign',
  debug_only: false,
  missions: [mission('all01.map', 'Lift Off'), mission('all02.map'), mission('all03.map', 'Time Shift')],
};
const DEBUG: Campaign = { id: 'dbg', name: 'Test', description: '', debug_only: true, missions: [mission('t.map')] };
const EMPTY: Campaign = { id: 'none', name: 'None', description: '', debug_only: false, missions: [] };

describe('playable campaigns', () => {
  it.each([
    ['debug ones are hidden when a regular one has missions', [DEBUG, ALLIED, EMPTY], ['allied']],
    ['only debug ones left: they are shown', [DEBUG, EMPTY], ['dbg']],
    ['nothing with missions', [EMPTY], []],
    ['malformed entries and missions are dropped', [null, 7, { id: 'x', missions: [{ name: 'no scenario' }, 'bad'] }, ALLIED], ['allied']],
  ])('%s', (_name, list, ids) => {
    expect(playableCampaigns(list as unknown[]).map((c) => c.id)).toEqual(ids);
  });
});

describe('campaign progress', () => {
  it.each([
    ['nothing won', [], [true, false, false], 0, { key: 'campaign.start' }],
    ['first won opens the second', ['all01.map'], [true, true, false], 1, { key: 'campaign.continue', n: 2 }],
    ['a win out of order opens only the mission after it', ['all02.map'], [true, false, true], 0, { key: 'campaign.continue', n: 1 }],
    ['all won starts over at the first', ['all01.map', 'all02.map', 'all03.map'], [true, true, true], 0, { key: 'campaign.restart' }],
    ['scenarios of other campaigns do not count', ['sov01.map'], [true, false, false], 0, { key: 'campaign.start' }],
  ])('%s', (_name, won, unlocked, next, label) => {
    const state = campaignState(ALLIED, won);
    expect(state.unlocked).toEqual(unlocked);
    expect(state.next).toBe(next);
    expect(mainLabel(state, ALLIED.missions.length)).toEqual(label);
  });
});

describe('stored speed and errors', () => {
  afterEach(() => localStorage.clear());

  it.each([
    ['4', 4],
    ['0', 0],
    ['9', 1],
    ['-1', 1],
    ['3.5', 1],
    ['', 1],
  ])('a stored speed of %j opens as %i', (stored, speed) => {
    if (stored) localStorage.setItem(SOLO_SPEED_KEY, stored);
    expect(readSoloSpeed()).toBe(speed);
  });

  it.each([
    [new Error('no_campaign_support'), 'no_campaign_support'],
    ['engine probe timed out', 'campaigns_unavailable'],
    [new Error('Boom'), 'campaigns_unavailable'],
    [undefined, 'campaigns_unavailable'],
  ])('a failure %j reads as %s', (failure, key) => {
    expect(campaignsError(failure)).toBe(key);
  });
});

describe('SoloView', () => {
  let fake: ReturnType<typeof fakeAdapter>;

  beforeEach(() => {
    setActivePinia(createPinia());
    setLocale('en');
    localStorage.clear();
    fake = fakeAdapter();
    vi.mocked(fake.adapter.campaigns).mockResolvedValue([ALLIED]);
    setEngineAdapter(fake.adapter);
  });

  afterEach(() => {
    setEngineAdapter(null);
    document.body.innerHTML = '';
  });

  async function open() {
    const game = useGameStore();
    await game.init();
    const wrapper = mount(SoloView, { attachTo: document.body, global: { stubs: { GameFilesPanel: true } } });
    await flushPromises();
    return { wrapper, game };
  }

  const missions = (w: ReturnType<typeof mount>) =>
    w.findAll('[data-mission]').map((b) => ({
      done: b.classes('solo__mission--done'),
      next: b.classes('solo__mission--next'),
      disabled: b.attributes('disabled') !== undefined,
    }));

  it('a won first mission unlocks the second at once', async () => {
    const { wrapper } = await open();
    expect(wrapper.get('[data-campaign=allied] h2').text()).toBe('ALLIES');
    expect(wrapper.get('[data-test=campaign-main]').text()).toBe('Start campaign');
    expect(missions(wrapper).map((m) => m.disabled)).toEqual([false, true, true]);

    await wrapper.get('[data-test=campaign-main]').trigger('click');
    const run = await fake.run();
    expect(run.args[1]).toBe('all01.map');
    await flushPromises();
    expect(missions(wrapper).every((m) => m.disabled)).toBe(true);
    run.exit(10);
    await flushPromises();

    expect(missions(wrapper)).toEqual([
      { done: true, next: false, disabled: false },
      { done: false, next: true, disabled: false },
      { done: false, next: false, disabled: true },
    ]);
    expect(wrapper.get('[data-test=campaign-main]').text()).toBe('Continue · Mission 2');
    expect(wrapper.text()).toContain('1/3 missions won');
    expect(wrapper.get('[data-test=result]').text()).toBe('Last mission: victory');
  });

  it.each([
    ['its name, with the description beneath', { name: 'Allied Campaign', description: 'Hold the line.' }, 'Allied Campaign', 'Hold the line.'],
    ['a description equal to the name is not repeated', { name: 'Allies', description: 'Allies' }, 'Allies', null],
    ['without a name, its description', { name: '', description: 'Hold the line.' }, 'Hold the line.', null],
    ['with neither, its id', { name: '', description: '' }, 'allied', null],
  ])('a campaign card is titled by %s', async (_name, fields, title, about) => {
    vi.mocked(fake.adapter.campaigns).mockResolvedValue([{ ...ALLIED, ...fields }]);
    const { wrapper } = await open();
    expect(wrapper.get('[data-campaign=allied] h2').text()).toBe(title);
    const line = wrapper.find('[data-campaign=allied] [data-test=campaign-about]');
    expect(line.exists() ? line.text() : null).toBe(about);
  });

  it('a lost mission unlocks nothing', async () => {
    const { wrapper } = await open();
    await wrapper.get('[data-mission="0"]').trigger('click');
    (await fake.run()).exit(11);
    await flushPromises();
    expect(missions(wrapper).map((m) => m.disabled)).toEqual([false, true, true]);
    expect(wrapper.get('[data-test=result]').text()).toBe('Last mission: defeat');
  });

  it('with every mission won the main button starts over at mission 1, with the chosen speed and difficulty', async () => {
    localStorage.setItem(CAMPAIGN_PROGRESS_KEY, JSON.stringify({ allied: ['all01.map', 'all02.map', 'all03.map'] }));
    localStorage.setItem(SOLO_SPEED_KEY, '5');
    const { wrapper } = await open();
    const main = wrapper.get('[data-test=campaign-main]');
    expect(main.text()).toBe('Start over');
    await main.trigger('click');
    const run = await fake.run();
    expect(run.args[1]).toBe('all01.map');
    expect(String(run.args[0])).toContain('GameSpeed=5');
    expect(String(run.args[0])).toContain('DifficultyModeHuman=1');
  });

  it('the mission buttons name their mission for the tooltip and the screen reader', async () => {
    const { wrapper } = await open();
    const buttons = wrapper.findAll('[data-mission]');
    expect(buttons.map((b) => [b.attributes('title'), b.attributes('aria-label')])).toEqual([
      ['Lift Off', '1. Lift Off'],
      ['all02.map', '2. all02.map'],
      ['Time Shift', '3. Time Shift'],
    ]);
  });

  it('a failed probe shows its error key instead of the list', async () => {
    vi.mocked(fake.adapter.campaigns).mockRejectedValue(new Error('no_campaign_support'));
    const { wrapper } = await open();
    expect(wrapper.find('[role=alert]').exists()).toBe(true);
    expect(wrapper.find('[data-campaign]').exists()).toBe(false);
    expect(wrapper.text()).not.toContain('Reading the campaigns');
  });

  it('without game files it waits, and reads the campaigns once they become ready', async () => {
    fake.setStatus({ ready: false, reason: 'no_resources' });
    const { wrapper, game } = await open();
    expect(wrapper.text()).toContain('Game files not ready');
    expect(fake.adapter.campaigns).not.toHaveBeenCalled();
    expect(wrapper.get('[data-test=lan]').attributes('disabled')).toBeDefined();

    fake.setStatus({ ready: true });
    game.resources = { ready: true };
    await flushPromises();
    expect(wrapper.find('[data-campaign=allied]').exists()).toBe(true);
    expect(wrapper.text()).not.toContain('Game files not ready');
  });

  it('an empty engine list says so', async () => {
    vi.mocked(fake.adapter.campaigns).mockResolvedValue([EMPTY]);
    const { wrapper } = await open();
    expect(wrapper.text()).toContain('No campaigns found in your game files');
  });

  it("opens the engine's own menu and is busy while it runs; the AI room needs a sign-in", async () => {
    const { wrapper } = await open();
    expect(wrapper.find('[data-test=ai]').exists()).toBe(false);
    await wrapper.get('[data-test=lan]').trigger('click');
    const run = await fake.run();
    expect(run.kind).toBe('menu');
    await flushPromises();
    expect(wrapper.get('[data-test=lan]').attributes('aria-busy')).toBe('true');
    run.exit(0);
    await flushPromises();
    expect(wrapper.get('[data-test=lan]').attributes('aria-busy')).toBeUndefined();

    useSessionStore().session = { user_id: 'u1', username: 'ada', token: 't' } as never;
    await flushPromises();
    await wrapper.get('[data-test=ai]').trigger('click');
    await flushPromises();
    await vi.waitFor(() => expect(wrapper.find('[data-test=create-room-close]').exists()).toBe(true));
    await wrapper.get('[data-test=create-room-close]').trigger('click');
    await flushPromises();
    expect(wrapper.find('[data-test=create-room-close]').exists()).toBe(false);
  });
});
