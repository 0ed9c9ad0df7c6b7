// The popup list both the select control and the action menu are built on: where each opens, what
// each lets Escape reach, and entries changing under an open list.
import { afterEach, describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import AppSelect from './AppSelect.vue';
import ActionMenu from '../friends/ActionMenu.vue';

const LABELS = ['Apple', 'Banana', 'Cherry'];
const options = (disabled: string[] = [], labels = LABELS) =>
  labels.map((label) => ({ value: label.toLowerCase(), label, disabled: disabled.includes(label) }));
const items = (disabled: string[] = [], labels = LABELS) =>
  labels.map((label) => ({ key: label.toLowerCase(), label, disabled: disabled.includes(label) }));

const mounted: { unmount(): void }[] = [];

const KINDS = {
  select: {
    mount: () =>
      mount(AppSelect<string>, {
        props: { modelValue: 'cherry', options: options(), label: 'Fruit' },
        attachTo: document.body,
      }),
    entries: (disabled: string[], labels?: string[]) => ({ options: options(disabled, labels) }),
    list: '[role=listbox]',
    opensOn: 'Cherry',
    escapeReachesPage: true,
  },
  menu: {
    mount: () => mount(ActionMenu, { props: { items: items(), label: 'Fruit' }, attachTo: document.body }),
    entries: (disabled: string[], labels?: string[]) => ({ items: items(disabled, labels) }),
    list: '[role=menu]',
    opensOn: 'Apple',
    escapeReachesPage: false,
  },
};

function open(kind: keyof typeof KINDS) {
  const k = KINDS[kind];
  const wrapper = k.mount();
  mounted.push(wrapper);
  const button = wrapper.get('button').element as HTMLButtonElement;
  const list = () => document.querySelector(k.list);
  const active = () => {
    const id = button.getAttribute('aria-activedescendant');
    return id ? document.getElementById(id)?.textContent?.trim() : undefined;
  };
  const press = async (key: string) => {
    const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
    button.dispatchEvent(ev);
    await nextTick();
    return ev;
  };
  const setEntries = async (disabled: string[], labels?: string[]) => {
    await wrapper.setProps(k.entries(disabled, labels) as never);
    await nextTick();
  };
  return { k, list, active, press, setEntries };
}

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
});

describe.each(Object.keys(KINDS) as (keyof typeof KINDS)[])('the %s popup list', (kind) => {
  it('opens on its own entry and lets Escape reach the page or not', async () => {
    const p = open(kind);
    await p.press('ArrowDown');
    expect(p.active()).toBe(p.k.opensOn);
    let reached = false;
    const onPage = () => (reached = true);
    document.addEventListener('keydown', onPage);
    try {
      expect((await p.press('Escape')).defaultPrevented).toBe(true);
    } finally {
      document.removeEventListener('keydown', onPage);
    }
    expect(p.list()).toBeNull();
    expect(reached).toBe(p.k.escapeReachesPage);
  });

  it.each([
    // [disabled, labels after the change, active afterwards (none: closed)]
    [['Cherry', 'Apple'], LABELS, 'Banana'],
    [[], ['Apple'], 'Apple'],
    [[], [], undefined],
  ])('entries changing while open (disabled %j, now %j) leave %s active', async (disabled, labels, after) => {
    const p = open(kind);
    await p.press('ArrowDown');
    await p.press('End');
    expect(p.active()).toBe('Cherry');
    await p.setEntries(disabled, labels);
    expect(p.active()).toBe(after);
    expect(p.list() !== null).toBe(after !== undefined);
  });
});
