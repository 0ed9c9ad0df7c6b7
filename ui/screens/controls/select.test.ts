import { afterEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import AppSelect from './AppSelect.vue';
import { placeList, typeAhead, type SelectOption } from './select';

const FRUIT: SelectOption<string>[] = [
  { value: 'avocado', label: 'Avocado', disabled: true },
  { value: 'apple', label: 'Apple' },
  { value: 'banana', label: 'Banana', disabled: true },
  { value: 'blueberry', label: 'Blueberry' },
  { value: 'cherry', label: 'Cherry' },
  { value: 'blackcurrant', label: 'Blackcurrant' },
  { value: 'date', label: 'Date', disabled: true },
];

const mounted: { unmount(): void }[] = [];

function mountSelect(value: string | null, options: readonly SelectOption<string>[] = FRUIT) {
  const wrapper = mount(AppSelect<string>, {
    props: { modelValue: value, options, label: 'Fruit' },
    attachTo: document.body,
  });
  mounted.push(wrapper);
  const button = wrapper.get('button').element as HTMLButtonElement;
  const listbox = () => document.querySelector<HTMLElement>('[role=listbox]');
  const activeLabel = () => {
    const id = button.getAttribute('aria-activedescendant');
    return id ? document.getElementById(id)?.textContent?.trim() : undefined;
  };
  async function press(key: string, mods: KeyboardEventInit = {}) {
    const ev = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
    button.dispatchEvent(ev);
    await nextTick();
    return ev;
  }
  const chosen = () => (wrapper.emitted('update:modelValue') ?? []).map((e) => e[0]);
  return { wrapper, button, listbox, activeLabel, press, chosen };
}

afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('AppSelect keys', () => {
  it.each([
    // [selected value, keys, active label afterwards]
    ['cherry', ['ArrowDown'], 'Cherry'],
    ['cherry', ['ArrowUp'], 'Cherry'],
    ['cherry', ['Enter'], 'Cherry'],
    ['cherry', [' '], 'Cherry'],
    ['banana', ['ArrowDown'], 'Apple'],
    [null, ['ArrowDown'], 'Apple'],
    ['apple', ['ArrowDown', 'ArrowDown'], 'Blueberry'],
    ['apple', ['ArrowDown', 'ArrowUp'], 'Blackcurrant'],
    ['blackcurrant', ['ArrowDown', 'ArrowDown'], 'Apple'],
    ['blueberry', ['ArrowDown', 'ArrowUp', 'ArrowUp'], 'Blackcurrant'],
    ['cherry', ['ArrowDown', 'Home'], 'Apple'],
    ['apple', ['ArrowDown', 'End'], 'Blackcurrant'],
  ])('selected %s, keys %j: active %s', async (value, keys, label) => {
    const s = mountSelect(value);
    for (const k of keys) await s.press(k);
    expect(s.listbox()).not.toBeNull();
    expect(s.activeLabel()).toBe(label);
  });

  it.each([
    ['ctrlKey'],
    ['metaKey'],
    ['altKey'],
  ])('keys with %s held are ignored while open', async (mod) => {
    const s = mountSelect('apple');
    await s.press('ArrowDown');
    await s.press('ArrowDown', { [mod]: true });
    await s.press('Enter', { [mod]: true });
    expect(s.activeLabel()).toBe('Apple');
    expect(s.listbox()).not.toBeNull();
  });

  it.each([
    // [selected, keys, value sent (none when unchanged), list open afterwards]
    ['apple', ['ArrowDown', 'ArrowDown', 'Enter'], ['blueberry'], false],
    ['apple', ['ArrowDown', 'ArrowDown', ' '], ['blueberry'], false],
    ['apple', ['ArrowDown', 'Enter'], [], false],
    ['apple', ['ArrowDown', 'ArrowDown', 'Escape'], [], false],
    ['apple', ['ArrowDown', 'ArrowDown', 'Tab'], [], false],
  ])('selected %s, keys %j send %j', async (value, keys, sent, open) => {
    const s = mountSelect(value);
    for (const k of keys) await s.press(k);
    expect(s.chosen()).toEqual(sent);
    expect(s.listbox() !== null).toBe(open);
  });

  it('Tab closes without holding the focus back; Escape and arrows are kept from the page', async () => {
    const s = mountSelect('apple');
    expect((await s.press('ArrowDown')).defaultPrevented).toBe(true);
    expect((await s.press('Escape')).defaultPrevented).toBe(true);
    await s.press('ArrowDown');
    expect((await s.press('Tab')).defaultPrevented).toBe(false);
  });

  it.each([
    ['no options', [] as SelectOption<string>[], {}],
    ['disabled', FRUIT, { disabled: true }],
    ['busy', FRUIT, { busy: true }],
  ])('does not open with %s', async (_name, options, extra) => {
    const s = mountSelect('apple', options);
    await s.wrapper.setProps(extra);
    await s.press('ArrowDown');
    s.button.click();
    await nextTick();
    expect(s.listbox()).toBeNull();
  });

  it('keeps the keyboard focus while busy, says so, and opens again once the change is through', async () => {
    const s = mountSelect('apple');
    s.button.focus();
    await s.wrapper.setProps({ busy: true });
    expect(document.activeElement).toBe(s.button);
    expect(s.button.disabled).toBe(false);
    expect(s.button.getAttribute('aria-disabled')).toBe('true');
    expect(s.button.getAttribute('aria-busy')).toBe('true');
    await s.press('ArrowDown');
    expect(s.listbox()).toBeNull();
    await s.wrapper.setProps({ busy: false });
    expect(s.button.getAttribute('aria-disabled')).toBeNull();
    await s.press('ArrowDown');
    expect(s.listbox()).not.toBeNull();
    expect(document.activeElement).toBe(s.button);
  });

  it('types ahead while open: letters close together extend the search, a pause restarts it', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const s = mountSelect('apple');
    await s.press('ArrowDown');
    await s.press('B');
    expect(s.activeLabel()).toBe('Blueberry');
    vi.advanceTimersByTime(100);
    await s.press('l');
    await s.press('a');
    expect(s.activeLabel()).toBe('Blackcurrant');
    vi.advanceTimersByTime(600);
    await s.press('c');
    expect(s.activeLabel()).toBe('Cherry');
    expect(s.chosen()).toEqual([]);
  });
});

describe('AppSelect type-ahead', () => {
  it.each([
    // [active index, [char, ms since start]…, active index afterwards]
    [1, [['b', 0]], 3], // Banana is disabled
    [3, [['b', 0]], 5], // one letter looks from the option after the active one
    [5, [['a', 0]], 1], // and wraps round past the disabled Avocado
    [1, [['b', 0], ['l', 100]], 3], // a longer search includes the active option
    [1, [['b', 0], ['l', 100], ['a', 599]], 5],
    [1, [['b', 0], ['b', 499]], 3], // "bb" matches nothing: the active option stays
    [1, [['b', 0], ['b', 500]], 5], // 500 ms later the search starts anew
    [1, [['C', 0]], 4], // case does not matter
    [1, [['d', 0]], 1], // only a disabled option matches
    [-1, [['a', 0]], 1],
  ] as const)('from %i typing %j makes %i active', (start, typed, end) => {
    let active: number = start;
    let state = null;
    for (const [char, at] of typed) {
      const r = typeAhead(FRUIT, active, state, char, 10_000 + at);
      state = r.state;
      active = r.active;
    }
    expect(active).toBe(end);
  });
});

describe('AppSelect placement', () => {
  const viewport = { width: 1000, height: 800 };
  it.each([
    // [case, button box, list size, placement]
    [
      'below with room',
      { top: 100, bottom: 136, left: 50, width: 120 },
      { width: 200, height: 300 },
      { top: 140, left: 50, minWidth: 120, maxHeight: 652 },
    ],
    [
      'above when too tall for below and more room above',
      { top: 700, bottom: 736, left: 50, width: 120 },
      { width: 200, height: 300 },
      { bottom: 104, left: 50, minWidth: 120, maxHeight: 688 },
    ],
    [
      'below when too tall for either but less room above',
      { top: 300, bottom: 336, left: 50, width: 120 },
      { width: 200, height: 600 },
      { top: 340, left: 50, minWidth: 120, maxHeight: 452 },
    ],
    [
      'below when it fits there, however much room is above',
      { top: 600, bottom: 636, left: 50, width: 120 },
      { width: 200, height: 160 },
      { top: 640, left: 50, minWidth: 120, maxHeight: 152 },
    ],
    [
      'never lower than 80 px',
      { top: 50, bottom: 760, left: 50, width: 120 },
      { width: 200, height: 300 },
      { bottom: 754, left: 50, minWidth: 120, maxHeight: 80 },
    ],
    [
      'kept 8 px inside the right edge',
      { top: 100, bottom: 136, left: 900, width: 80 },
      { width: 200, height: 100 },
      { top: 140, left: 792, minWidth: 80, maxHeight: 652 },
    ],
    [
      'kept 8 px inside the left edge',
      { top: 100, bottom: 136, left: 2, width: 80 },
      { width: 200, height: 100 },
      { top: 140, left: 8, minWidth: 80, maxHeight: 652 },
    ],
    [
      'a list narrower than the button takes the button width',
      { top: 100, bottom: 136, left: 880, width: 112 },
      { width: 60, height: 100 },
      { top: 140, left: 880, minWidth: 112, maxHeight: 652 },
    ],
  ])('%s', (_name, button, list, expected) => {
    expect(placeList(button, list, viewport)).toEqual(expected);
  });
});

describe('AppSelect list', () => {
  const SIDES: SelectOption<string>[] = [
    { value: 'allied', label: 'Allied', group: 'Sides', swatch: '#2f6fb3' },
    { value: 'soviet', label: 'Soviet', group: 'Sides', swatch: '#b3323a' },
    { value: 'random', label: 'Random', group: 'Other', swatch: '?' },
    { value: 'observer', label: 'Observer', group: 'Other', disabled: true },
  ];

  it('shows "—" for a value no option has, and the selected swatch and label otherwise', async () => {
    const s = mountSelect('nothing', SIDES);
    expect(s.button.querySelector('.app-select__value')?.textContent?.trim()).toBe('—');
    await s.wrapper.setProps({ modelValue: 'random' });
    const face = s.button.querySelector('.app-select__value')!;
    expect(face.textContent?.replace(/\s+/g, ' ').trim()).toBe('? Random');
  });

  it('heads each group, marks the selected option and announces disabled ones', async () => {
    const s = mountSelect('soviet', SIDES);
    s.button.click();
    await nextTick();
    const rows = [...s.listbox()!.children].map((el) => [
      el.getAttribute('role'),
      el.textContent?.trim(),
      el.getAttribute('aria-selected'),
      el.getAttribute('aria-disabled'),
      el.querySelector('.app-select__check') !== null,
    ]);
    expect(rows).toEqual([
      ['presentation', 'Sides', null, null, false],
      ['option', 'Allied', 'false', null, false],
      ['option', 'Soviet', 'true', null, true],
      ['presentation', 'Other', null, null, false],
      ['option', '?Random', 'false', null, false],
      ['option', 'Observer', 'false', 'true', false],
    ]);
    expect(s.button.getAttribute('aria-expanded')).toBe('true');
    expect(s.button.getAttribute('aria-controls')).toBe(s.listbox()!.id);
  });

  it('hover makes enabled options active; clicks choose enabled ones only', async () => {
    const s = mountSelect('allied', SIDES);
    s.button.click();
    await nextTick();
    const option = (label: string) =>
      [...document.querySelectorAll<HTMLElement>('[role=option]')].find((el) => el.textContent?.includes(label))!;
    option('Observer').dispatchEvent(new MouseEvent('mouseenter'));
    await nextTick();
    expect(s.activeLabel()).toBe('Allied');
    option('Observer').click();
    await nextTick();
    expect(s.chosen()).toEqual([]);
    expect(s.listbox()).not.toBeNull();
    option('Soviet').dispatchEvent(new MouseEvent('mouseenter'));
    await nextTick();
    expect(s.activeLabel()).toBe('Soviet');
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    option('Soviet').dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
    option('Soviet').click();
    await nextTick();
    expect(s.chosen()).toEqual(['soviet']);
    expect(s.listbox()).toBeNull();
  });

  it.each([
    ['a press outside', false, () => document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))],
    [
      'a press on the list',
      true,
      () => document.querySelector('[role=option]')!.dispatchEvent(new Event('pointerdown', { bubbles: true })),
    ],
    ['a scroll of the page', false, () => document.dispatchEvent(new Event('scroll'))],
    ['a scroll of the list', true, () => document.querySelector('[role=listbox]')!.dispatchEvent(new Event('scroll'))],
    ['a window resize', false, () => window.dispatchEvent(new Event('resize'))],
  ])('after %s the list is open: %s', async (_name, open, act) => {
    const s = mountSelect('allied', SIDES);
    s.button.click();
    await nextTick();
    act();
    await nextTick();
    expect(s.listbox() !== null).toBe(open);
  });
});
