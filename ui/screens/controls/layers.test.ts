// Escape with a list open inside a dialog: the list closes and the dialog, with its edits, stays.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { defineComponent, h, nextTick, ref, type Component } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';
import AppSelect from './AppSelect.vue';
import Modal from './Modal.vue';
import NodeSwitcher from './NodeSwitcher.vue';
import ActionMenu from '../friends/ActionMenu.vue';
import RowMenu from '../room/RowMenu.vue';
import { setLocale } from '../../services/catalogue';
import { useNodeStore, useSessionStore } from '../../services/session';

vi.mock('../../services/nodes', async (original) => ({
  ...(await original<typeof import('../../services/nodes')>()),
  probe: () => Promise.resolve(20),
}));

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});

afterEach(() => {
  useSessionStore().dispose();
  document.body.innerHTML = '';
});

interface Case {
  control: Component;
  props: Record<string, unknown>;
  /** The open list, found anywhere in the page. */
  list: string;
  setup?: () => void;
}

const CASES: [string, Case][] = [
  [
    'select',
    {
      control: AppSelect,
      props: { modelValue: 1, options: [{ value: 1, label: 'Fast' }, { value: 2, label: 'Slow' }], label: 'Speed' },
      list: '[role=listbox]',
    },
  ],
  [
    'action menu',
    { control: ActionMenu, props: { items: [{ key: 'kick', label: 'Kick' }], label: 'More' }, list: '[role=menu]' },
  ],
  ['seat menu', { control: RowMenu, props: { items: [{ id: 'closed', label: 'Close' }], label: 'More' }, list: '[role=menu]' }],
  [
    'node list',
    {
      control: NodeSwitcher,
      props: {},
      list: '[role=menu]',
      setup: () => {
        const nodes = useNodeStore();
        nodes.nodes = [
          { name: 'eu', url: 'http://eu.test' },
          { name: 'us', url: 'http://us.test' },
        ];
        nodes.node = 'eu';
      },
    },
  ],
];

async function inDialog(c: Case) {
  c.setup?.();
  const closed = ref(0);
  const Host = defineComponent({
    setup: () => () =>
      h(Modal, { title: 'Settings', onClose: () => closed.value++ }, () => [
        h('input', { id: 'typed', value: 'edited' }),
        h(c.control, c.props),
      ]),
  });
  const wrapper = mount(Host, { attachTo: document.body });
  await flushPromises();
  const trigger = document.querySelector<HTMLButtonElement>('[role=dialog] [aria-haspopup]')!;
  trigger.focus();
  trigger.click();
  await flushPromises();
  expect(document.querySelector(c.list)).not.toBeNull();
  const escape = (at: Element) => {
    at.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    return flushPromises();
  };
  return { wrapper, closed, escape, open: () => document.querySelector(c.list) !== null };
}

describe('Escape in a dialog with a list open', () => {
  it.each(CASES)('%s: the first Escape closes the list only, the next one the dialog', async (_name, c) => {
    const { closed, escape, open } = await inDialog(c);
    await escape(document.activeElement ?? document.body);
    expect(open()).toBe(false);
    expect(closed.value).toBe(0);
    expect(document.querySelector('[role=dialog]')).not.toBeNull();
    await escape(document.activeElement ?? document.body);
    expect(closed.value).toBe(1);
  });

  it.each(CASES)('%s: with the focus moved elsewhere, Escape still closes the list first', async (_name, c) => {
    const { closed, escape, open } = await inDialog(c);
    const field = document.getElementById('typed')!;
    await escape(field);
    expect(open()).toBe(false);
    expect(closed.value).toBe(0);
  });
});

describe('an open list and scrolling', () => {
  const SCROLLS: [string, boolean, () => EventTarget][] = [
    ['a text field scrolling its own text', true, () => document.getElementById('typed')!],
    ['the dialog scrolling the button along', false, () => document.querySelector('.modal')!],
    ['the page scrolling', false, () => document],
  ];
  it.each(CASES.slice(0, 2).flatMap(([name, c]) => SCROLLS.map(([what, stays, target]) => [name, what, stays, target, c] as const)))(
    '%s, after %s: open %s',
    async (_name, _what, stays, target, c) => {
    const { open } = await inDialog(c);
    target().dispatchEvent(new Event('scroll'));
    await nextTick();
    expect(open()).toBe(stays);
  },
  );
});
