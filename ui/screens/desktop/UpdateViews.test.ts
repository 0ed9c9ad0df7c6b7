import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';
import { defineComponent } from 'vue';
import { setLocale } from '../../services/catalogue';
import { settings } from '../../services/settings';
import UpdateGate from './UpdateGate.vue';
import UpdatePrompt from './UpdatePrompt.vue';
import UpdateStatusButton from './UpdateStatusButton.vue';
import { useUpdateStore, type UpdatePhase } from '../../desktop/update';

const invoke = vi.fn(async (name: string, args?: unknown): Promise<unknown> => {
  void name;
  void args;
  return null;
});

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  invoke.mockClear();
  window.kestrelHost = { invoke, listen: async () => () => {} };
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  delete window.kestrelHost;
  vi.restoreAllMocks();
});

function readyStore(version = '0.1.5') {
  const update = useUpdateStore();
  update.phase = 'ready';
  update.version = version;
  return update;
}

const mountWith = (component: Parameters<typeof mount>[0]) => mount(component);

describe('UpdatePrompt and the status bar button', () => {
  it('prompt and button while promptable; after "Later" only the button stays', async () => {
    readyStore();
    const prompt = mountWith(UpdatePrompt);
    const button = mountWith(UpdateStatusButton);
    expect(prompt.find('h3').text()).toBe('Version 0.1.5 is ready');
    expect(prompt.text()).toContain('It takes effect after a restart.');
    expect(button.text()).toBe('Version 0.1.5 ready · Restart to update');
    await prompt.find('[data-action=later]').trigger('click');
    expect(prompt.find('aside').exists()).toBe(false);
    expect(button.find('button').exists()).toBe(true);
  });

  it('both restart, and are busy or disabled while the install call runs', async () => {
    readyStore();
    let finish: (v: unknown) => void = () => {};
    invoke.mockImplementationOnce(() => new Promise((r) => (finish = r)));
    const prompt = mountWith(UpdatePrompt);
    const button = mountWith(UpdateStatusButton);
    await prompt.find('[data-action=restart]').trigger('click');
    expect(invoke).toHaveBeenCalledWith('kest_update_install', {});
    const restart = prompt.find('[data-action=restart]');
    expect([restart.attributes('aria-busy'), restart.attributes('disabled')]).toEqual(['true', '']);
    expect(button.find('button').attributes('disabled')).toBe('');
    finish(null);
    await flushPromises();
    expect(button.find('button').attributes('disabled')).toBeUndefined();
    await button.find('button').trigger('click');
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it.each<[UpdatePhase, boolean]>([
    ['idle', false],
    ['checking', false],
    ['downloading', false],
    ['current', false],
    ['failed', false],
    ['ready', true],
  ])('in phase %s shows them: %s', (phase, shown) => {
    const update = useUpdateStore();
    update.phase = phase;
    update.version = '0.1.5';
    expect(mountWith(UpdatePrompt).find('aside').exists()).toBe(shown);
    expect(mountWith(UpdateStatusButton).find('button').exists()).toBe(shown);
  });

  it('hides both in a game', () => {
    readyStore().watchActivity(() => ({ inGame: true, inRoom: false, searching: false }));
    expect(mountWith(UpdatePrompt).find('aside').exists()).toBe(false);
    expect(mountWith(UpdateStatusButton).find('button').exists()).toBe(false);
  });
});

describe('UpdateGate', () => {
  const Solo = defineComponent({ template: '<div />' });

  async function gate() {
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/', name: 'home', component: Solo },
        { path: '/solo', name: 'solo', component: Solo },
      ],
    });
    await router.push('/');
    const wrapper = mount(UpdateGate, { global: { plugins: [router] } });
    await flushPromises();
    return { wrapper, router };
  }

  it('checks on opening and shows progress, with an indeterminate bar while the size is unknown', async () => {
    const update = useUpdateStore();
    invoke.mockImplementation(() => new Promise(() => {}));
    const { wrapper } = await gate();
    expect(invoke).toHaveBeenCalledWith('kest_update_fetch', {});
    expect(wrapper.find('[data-part=progress-text]').text()).toBe('Checking for updates…');
    expect(wrapper.find('.bar--indeterminate').exists()).toBe(true);
    update.phase = 'downloading';
    update.got = 300;
    update.total = null;
    await flushPromises();
    expect(wrapper.find('[data-part=progress-text]').text()).toBe('Downloading the update');
    expect(wrapper.find('.bar--indeterminate').exists()).toBe(true);
    update.total = 1000;
    await flushPromises();
    expect(wrapper.find('[data-part=progress-text]').text()).toBe('Downloading the update · 30%');
    expect(wrapper.find('.bar__fill').attributes('style')).toContain('width: 30%');
  });

  it('does not check while in a game, and disables its restart there', async () => {
    readyStore().watchActivity(() => ({ inGame: true, inRoom: false, searching: false }));
    const { wrapper } = await gate();
    expect(invoke).not.toHaveBeenCalled();
    expect(wrapper.find('[data-action=restart]').attributes('disabled')).toBe('');
  });

  it.each<[string, UpdatePhase, string]>([
    ['no newer version', 'current', 'No newer version is available yet. Try again in a while.'],
    ['a failed download', 'failed', "The update couldn't be downloaded. Check your connection and try again."],
  ])('after %s offers a retry and the download page', async (_, phase, text) => {
    invoke.mockImplementation(async (name: string) => {
      if (name === 'kest_update_fetch') {
        if (phase === 'failed') throw new Error('offline');
        return null;
      }
      return null;
    });
    const { wrapper } = await gate();
    expect(useUpdateStore().phase).toBe(phase);
    expect(wrapper.find('[data-part=outcome]').text()).toBe(text);
    await wrapper.find('[data-action=retry]').trigger('click');
    await flushPromises();
    expect(invoke.mock.calls.filter((c) => c[0] === 'kest_update_fetch')).toHaveLength(2);
    await wrapper.find('[data-action=download]').trigger('click');
    expect(invoke).toHaveBeenLastCalledWith('kest_open_url', { url: settings.downloadUrl });
  });

  it('goes to the solo screen, and closing it while ready puts the prompt aside', async () => {
    invoke.mockImplementation(async () => '0.1.5');
    const { wrapper, router } = await gate();
    const update = useUpdateStore();
    expect(update.phase).toBe('ready');
    expect(wrapper.find('[data-action=restart]').text()).toBe('Restart to update');
    await wrapper.find('[data-action=solo]').trigger('click');
    await flushPromises();
    expect(router.currentRoute.value.name).toBe('solo');
    expect(update.prompting).toBe(true);
    wrapper.unmount();
    expect([update.prompting, update.promptable]).toEqual([false, true]);
  });
});
