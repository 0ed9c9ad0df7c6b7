import { describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import { setLocale, t } from '../../services/catalogue';
import ListState, { type ListStateKind } from './ListState.vue';

const texts = { failed: 'Could not load', failedHint: 'Check the line', empty: 'Nothing here', emptyHint: 'Add one' };

function render(state: ListStateKind, extra: Record<string, unknown> = {}) {
  setLocale('en');
  return mount(ListState, {
    props: { state, texts, icon: 'map', ...extra },
    slots: { default: '<button class="make">Make one</button>' },
  });
}

describe('list state', () => {
  it.each<[ListStateKind, string, string | null, boolean]>([
    ['loading', t('common.loading'), null, false],
    ['failed', 'Could not load', 'Check the line', true],
    ['empty', 'Nothing here', 'Add one', false],
  ])('%s: its title and hint, an alert only for a failure', (state, title, hint, alert) => {
    const w = render(state);
    expect(w.get('.empty__title').text()).toBe(title);
    expect(w.find('.empty__hint').exists() ? w.get('.empty__hint').text() : null).toBe(hint);
    expect(w.get('.empty').attributes('role')).toBe(alert ? 'alert' : undefined);
  });

  it('offers the list its own action only when empty, and Retry only when failed', async () => {
    const retry = vi.fn();
    const actions = (state: ListStateKind) =>
      render(state, { retry })
        .findAll('button')
        .map((b) => b.text());
    expect(actions('empty')).toEqual(['Make one']);
    expect(actions('loading')).toEqual([]);
    expect(actions('failed')).toEqual([t('common.retry')]);
    await render('failed', { retry }).get('button').trigger('click');
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it('a failure without a retry action and a list without its own action leave no action row', () => {
    expect(render('failed').find('.empty__actions').exists()).toBe(false);
    const bare = mount(ListState, { props: { state: 'empty', texts } });
    expect(bare.find('.empty__actions').exists()).toBe(false);
  });

  it('takes a list’s own loading text and small buttons inside a panel', () => {
    expect(render('loading', { texts: { ...texts, loading: 'Looking for rooms' } }).get('.empty__title').text()).toBe(
      'Looking for rooms',
    );
    expect(render('failed', { retry: () => undefined, compact: true }).get('button').classes()).toContain('btn--sm');
  });
});
