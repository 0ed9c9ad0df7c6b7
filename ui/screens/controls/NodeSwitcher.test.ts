import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import NodeSwitcher from './NodeSwitcher.vue';
import { setLocale, t } from '../../services/catalogue';
import { keyError } from '../../services/errors';
import { useNodeStore, useSessionStore } from '../../services/session';
import { useToastStore } from '../../app/toast';
import type { ServiceNode } from '../../services/wire';

const probes = vi.hoisted(() => ({ times: {} as Record<string, number | undefined>, calls: [] as string[] }));

vi.mock('../../services/nodes', async (original) => ({
  ...(await original<typeof import('../../services/nodes')>()),
  // A node without a time never answers, as a probe still under way.
  probe: (n: ServiceNode) => {
    probes.calls.push(n.name);
    const ms = probes.times[n.name];
    return ms === undefined ? new Promise<number>(() => undefined) : Promise.resolve(ms);
  },
}));

const NODES: ServiceNode[] = [
  { name: 'eu', url: 'http://eu.test', label: { en: 'Europe', 'zh-CN': '欧洲' } },
  { name: 'us', url: 'http://us.test' },
  { name: 'asia', url: 'http://asia.test' },
  { name: 'new', url: 'http://new.test' },
];

const wrappers: { unmount(): void }[] = [];

/** The name and, when there is one, the time shown in an element. */
const parts = (el: Element) =>
  [...el.querySelectorAll('.node-switcher__name, .node-switcher__time')]
    .map((x) => x.textContent?.trim())
    .filter(Boolean)
    .join(' | ');

function setup(state: { nodes?: ServiceNode[]; node?: string }, props: Record<string, unknown> = {}) {
  const session = useSessionStore();
  const nodes = useNodeStore();
  nodes.nodes = state.nodes ?? NODES;
  nodes.node = state.node ?? 'eu';
  const chooseNode = vi.fn<(name: string) => Promise<void>>(async () => undefined);
  session.chooseNode = chooseNode;
  const wrapper = mount(NodeSwitcher, { props, attachTo: document.body });
  wrappers.push(wrapper);
  const items = () =>
    wrapper.findAll('[role=menuitemradio]').map((b) => ({
      text: parts(b.element),
      checked: b.attributes('aria-checked'),
      disabled: (b.element as HTMLButtonElement).disabled,
    }));
  const item = (label: string) => wrapper.findAll('[role=menuitemradio]').find((b) => b.text().includes(label))!;
  return { nodes, chooseNode, wrapper, items, item };
}

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
  probes.times = { eu: 12.6, us: 80.2, asia: Infinity };
  probes.calls = [];
});

afterEach(() => {
  for (const w of wrappers.splice(0)) w.unmount();
  useSessionStore().dispose();
  document.body.innerHTML = '';
});

describe('NodeSwitcher', () => {
  it.each([
    ['one known node', { nodes: NODES.slice(0, 1), node: 'eu' }],
    ['no node in use', { nodes: NODES, node: '' }],
  ])('shows nothing with %s', async (_name, state) => {
    const { wrapper } = setup(state);
    await flushPromises();
    expect(wrapper.find('.node-switcher').exists()).toBe(false);
    expect(probes.calls).toEqual([]);
  });

  it('read-only: a globe and the display name in the current locale', async () => {
    const { wrapper } = setup({}, { readonly: true });
    expect(wrapper.find('button').exists()).toBe(false);
    expect(wrapper.find('use').attributes('href')).toBe('#i-globe');
    expect(wrapper.text()).toBe('Europe');
    setLocale('zh-CN');
    await flushPromises();
    expect(wrapper.text()).toBe('欧洲');
  });

  it('probes every node when shown and shows the time of the node in use', async () => {
    const { wrapper } = setup({ node: 'us' });
    expect(probes.calls).toEqual(['eu', 'us', 'asia', 'new']);
    await flushPromises();
    const button = wrapper.get('button');
    // A node without a label shows its name.
    expect(parts(button.element)).toBe('us | 80 ms');
  });

  it('menu: probes again, lists every node with its time, marks the one in use, disables unreachable ones', async () => {
    const { wrapper, items } = setup({});
    await flushPromises();
    probes.times.eu = 30.4;
    probes.calls = [];
    await wrapper.get('button').trigger('click');
    await flushPromises();
    expect(probes.calls).toEqual(['eu', 'us', 'asia', 'new']);
    expect(items()).toEqual([
      { text: 'Europe | 30 ms', checked: 'true', disabled: false },
      { text: 'us | 80 ms', checked: 'false', disabled: false },
      { text: `asia | ${t('node.unavailable')}`, checked: 'false', disabled: true },
      { text: 'new', checked: 'false', disabled: false },
    ]);
    expect(t('node.unavailable')).toBe('Unreachable');
  });

  it('choosing another node switches there, closes the menu and reports the switch', async () => {
    const { wrapper, chooseNode, item } = setup({});
    await wrapper.get('button').trigger('click');
    await flushPromises();
    await item('us').trigger('click');
    await flushPromises();
    expect(chooseNode.mock.calls).toEqual([['us']]);
    expect(wrapper.find('[role=menu]').exists()).toBe(false);
    expect(wrapper.emitted('switched')).toEqual([['us']]);
  });

  it('choosing the node in use only closes the menu', async () => {
    const { wrapper, chooseNode, item } = setup({});
    await wrapper.get('button').trigger('click');
    await item('Europe').trigger('click');
    await flushPromises();
    expect(chooseNode).not.toHaveBeenCalled();
    expect(wrapper.find('[role=menu]').exists()).toBe(false);
    expect(wrapper.emitted('switched')).toBeUndefined();
  });

  it('is disabled and busy while a switch runs, so the menu cannot open again', async () => {
    const { wrapper, chooseNode, item, nodes } = setup({});
    let finish!: () => void;
    chooseNode.mockImplementation(() => new Promise<void>((r) => (finish = r)));
    await wrapper.get('button').trigger('click');
    await item('us').trigger('click');
    expect(wrapper.get('button').attributes('disabled')).toBeDefined();
    expect(wrapper.get('button').attributes('aria-busy')).toBe('true');
    await wrapper.get('button').trigger('click');
    expect(wrapper.find('[role=menu]').exists()).toBe(false);
    finish();
    nodes.node = 'us';
    await flushPromises();
    expect(chooseNode).toHaveBeenCalledTimes(1);
    expect(wrapper.get('button').attributes('disabled')).toBeUndefined();
  });

  it.each([
    ['network_error', keyError('network_error')],
    ['service_unavailable', new Response(null, { status: 503 })],
  ])('a failed switch shows the notice of "errors.%s"', async (key, failure) => {
    const { wrapper, chooseNode, item } = setup({});
    chooseNode.mockRejectedValue(failure);
    await wrapper.get('button').trigger('click');
    await item('us').trigger('click');
    await flushPromises();
    expect(useToastStore().toasts.map((x) => [x.kind, x.text])).toEqual([['error', t(`errors.${key}`)]]);
    expect(wrapper.emitted('switched')).toBeUndefined();
  });

  it('locked by a room or a running game: disabled, telling the player to leave first', async () => {
    const { wrapper } = setup({}, { locked: true });
    const button = wrapper.get('button');
    expect(button.attributes('disabled')).toBeDefined();
    expect(button.attributes('title')).toBe(t('node.leaveFirst'));
    await button.trigger('click');
    expect(wrapper.find('[role=menu]').exists()).toBe(false);
  });

  it('a press outside closes the menu, a press inside does not', async () => {
    const { wrapper } = setup({});
    await wrapper.get('button').trigger('click');
    wrapper.get('[role=menu]').element.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    await flushPromises();
    expect(wrapper.find('[role=menu]').exists()).toBe(true);
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    await flushPromises();
    expect(wrapper.find('[role=menu]').exists()).toBe(false);
  });
});
