import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import PlayerCard from './PlayerCard.vue';
import { usePlayerCardStore } from './playerCard';
import { setLocale, t } from '../../services/catalogue';
import { useSessionStore } from '../../services/session';
import { createAppRouter } from '../router';

let session: ReturnType<typeof useSessionStore>;

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
  session = useSessionStore();
  session.restore = (async () => false) as typeof session.restore;
});

afterEach(() => {
  session.dispose();
  document.body.innerHTML = '';
});

async function cardFor(users: { id: string; username: string }[]) {
  session.call = (async () => ({ users })) as unknown as typeof session.call;
  session.rpc = (async () => ({})) as typeof session.rpc;
  const wrapper = mount(PlayerCard, {
    global: { plugins: [createAppRouter(createMemoryHistory())] },
    attachTo: document.body,
  });
  usePlayerCardStore().open('u-1', '');
  await flushPromises();
  const dialog = document.querySelector('[role=dialog]')!;
  const buttons = [...dialog.querySelectorAll('button')].map((b) => b.textContent?.trim());
  return { wrapper, text: dialog.textContent ?? '', title: dialog.querySelector('h2')?.textContent?.trim(), buttons };
}

describe('player card', () => {
  it('an unknown player: "Player not found" with the hint, no loading text, no stats to view', async () => {
    const { wrapper, text, title, buttons } = await cardFor([]);
    expect(title).toBe(t('stats.noPlayer'));
    expect(text).toContain(t('stats.noPlayerHint'));
    expect(text).not.toContain(t('common.loading'));
    expect(buttons).not.toContain(t('friends.stats'));
    wrapper.unmount();
  });

  it('a known player: the name as title and the way to the stats', async () => {
    const { wrapper, title, buttons } = await cardFor([{ id: 'u-1', username: 'Ace' }]);
    expect(title).toBe('Ace');
    expect(buttons).toContain(t('friends.stats'));
    wrapper.unmount();
  });
});
