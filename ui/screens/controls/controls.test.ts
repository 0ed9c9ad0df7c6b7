import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { defineComponent, h, nextTick, ref } from 'vue';
import { mount } from '@vue/test-utils';
import { avatarColour, initials, winRate } from './avatar';
import { ICONS, installIconSprite } from './icons';
import { useActions } from '../../app/actions';
import { t } from '../../services/catalogue';
import Modal from './Modal.vue';
import { useConfirmStore } from '../../app/confirm';
import { useToastStore } from '../../app/toast';

beforeEach(() => setActivePinia(createPinia()));
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('avatar', () => {
  it.each([
    ['x', 'X'],
    ['alice_b', 'AL'],
    ['_9lives', '9L'],
    ['张三', '?'],
    ['', '?'],
  ])('initials of "%s" are "%s"', (name, shown) => {
    expect(initials(name)).toBe(shown);
  });

  it.each([
    // hash("a") = 97 → 97 % 4 = 1
    ['a', '', 'blue'],
    // hash("ab") = 97·31 + 98 = 3105 → 1
    ['ab', '', 'blue'],
    // the name stands in for an empty id: hash("d") = 100 → 0
    ['', 'd', 'red'],
    // Long ids wrap as unsigned 32-bit numbers (values worked out apart from the code).
    ['9b2e4c1a-0d4f-4c5e-a3b1-7c2d9e8f6a10', 'x', 'blue'],
    ['kestrel-player-0001', '', 'purple'],
    ['zzzzzzzz', '', 'red'],
  ])('colour of id "%s" / name "%s" is %s', (id, name, colour) => {
    expect(avatarColour(id, name)).toBe(colour);
  });

  it.each([
    [4, 7, '57%'],
    [0, 0, '—'],
    [3, 3, '100%'],
  ])('%i wins in %i games read %s', (wins, games, text) => {
    expect(winRate(wins, games)).toBe(text);
  });
});

describe('icon sprite', () => {
  it('carries a symbol for every listed name, once', () => {
    installIconSprite();
    installIconSprite();
    expect(document.querySelectorAll('#kest-icons')).toHaveLength(1);
    for (const name of Object.keys(ICONS)) expect(document.getElementById(`i-${name}`)).not.toBeNull();
    // The 43 names every screen may use, and "eye-off" for the shown password.
    expect(Object.keys(ICONS)).toHaveLength(44);
  });
});

describe('confirm store', () => {
  it('a second question answers the first with no', async () => {
    const confirm = useConfirmStore();
    const first = confirm.ask({ title: 'One', action: 'Go' });
    const second = confirm.ask({ title: 'Two', action: 'Go', danger: true });
    expect(await first).toBe(false);
    expect(confirm.pending?.title).toBe('Two');
    confirm.pending!.answer(true);
    expect(await second).toBe(true);
    expect(confirm.pending).toBeNull();
  });
});

describe('toast store', () => {
  it('keeps one toast per text; errors last 7 s, others 4 s', () => {
    vi.useFakeTimers();
    const toast = useToastStore();
    toast.show('Saved', 'success');
    toast.show('Saved', 'success');
    toast.show('Broke', 'error');
    expect(toast.toasts.map((t) => t.text)).toEqual(['Saved', 'Broke']);
    expect(toast.toasts.map((t) => t.id)).toEqual([2, 3]);
    vi.advanceTimersByTime(4000);
    expect(toast.toasts.map((t) => t.text)).toEqual(['Broke']);
    vi.advanceTimersByTime(3000);
    expect(toast.toasts).toEqual([]);
  });
});

describe('action runner', () => {
  it('runs a key once at a time, clears it after, and toasts failures unless quiet', async () => {
    const toast = useToastStore();
    const { run, pending } = useActions(['room_full']);
    let finish!: () => void;
    const task = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const first = run('join', task);
    expect(await run('join', task)).toBe(false);
    expect(pending.has('join')).toBe(true);
    finish();
    expect(await first).toBe(true);
    expect(task).toHaveBeenCalledTimes(1);
    expect(pending.has('join')).toBe(false);

    expect(await run('join', () => Promise.reject(new Error('room_full')))).toBe(false);
    expect(toast.toasts).toEqual([]);
    expect(await run('join', () => Promise.reject(new Response(null, { status: 503 })))).toBe(false);
    expect(toast.toasts.map((t) => [t.kind, t.text])).toEqual([['error', expect.any(String)]]);
    expect(toast.toasts[0]!.text).not.toMatch(/^errors\./);
    expect(pending.size).toBe(0);
  });

  it.each([
    // [failure, key it reads as, toast shown]
    [new Error('room_full'), 'room_full', false],
    [new Error('invalid_map'), 'invalid_map', true],
    [new Error('The server said no'), 'request_failed', true],
    [new TypeError('Failed to fetch'), 'network_error', true],
    [new Response(JSON.stringify({ message: 'room_locked' }), { status: 400 }), 'room_locked', true],
    [new Response(null, { status: 503 }), 'service_unavailable', true],
  ])('a view reporting %s shows the runner\'s text for %s', async (failure, key, shown) => {
    const toast = useToastStore();
    const { report } = useActions(['room_full']);
    expect(await report(failure)).toBe(key);
    expect(toast.toasts.map((x) => [x.kind, x.text])).toEqual(shown ? [['error', t(`errors.${key}`)]] : []);
  });
});

describe('Modal', () => {
  const Two = defineComponent({
    setup() {
      const closed = ref<string[]>([]);
      const outer = ref(true);
      const inner = ref(true);
      return () =>
        h('div', [
          outer.value
            ? h(Modal, { title: 'Outer', onClose: () => { closed.value.push('outer'); outer.value = false; } }, () => [
                h('button', { id: 'o1' }, 'o1'),
              ])
            : null,
          inner.value
            ? h(Modal, { title: 'Inner', onClose: () => { closed.value.push('inner'); inner.value = false; } }, () => [
                h('input', { id: 'i1' }),
                h('button', { id: 'i2' }, 'i2'),
              ])
            : null,
          h('output', { id: 'closed' }, closed.value.join(',')),
        ]);
    },
  });

  it('Escape closes only the top dialog, and Tab stays inside it', async () => {
    const wrapper = mount(Two, { attachTo: document.body });
    await nextTick();
    await nextTick();
    expect(document.activeElement?.id).toBe('i1');
    const key = (k: string, shift = false) =>
      document.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true }));
    key('Tab');
    expect(document.activeElement?.id).toBe('i2');
    key('Tab');
    // Past the last element the focus wraps to the inner dialog's first one, its close button.
    expect(document.activeElement?.closest('[role=dialog]')?.textContent).toContain('Inner');
    key('Tab', true);
    expect(document.activeElement?.id).toBe('i2');
    key('Escape');
    await nextTick();
    expect(wrapper.find('#closed').text()).toBe('inner');
    key('Escape');
    await nextTick();
    expect(wrapper.find('#closed').text()).toBe('inner,outer');
    wrapper.unmount();
  });

  it('closes on a press on the backdrop, not on the dialog', async () => {
    const onClose = vi.fn();
    mount(Modal, { props: { title: 'T', onClose }, attachTo: document.body, slots: { default: '<p>x</p>' } });
    await nextTick();
    document.querySelector('.modal')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(onClose).not.toHaveBeenCalled();
    document.querySelector('.modal-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
