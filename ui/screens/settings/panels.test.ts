// The game settings and account panels of the settings overlay, over a fake engine adapter and
// the real stores with their service calls replaced.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { createMemoryHistory, createRouter } from 'vue-router';
import { setLocale, t } from '../../services/catalogue';
import { useSessionStore } from '../../services/session';
import { useMatchmakingStore } from '../../services/matchmaking';
import { useRoomStore } from '../../services/room';
import { useDesktopStore } from '../../desktop/desktop';
import { setEngineAdapter } from '../../game/adapter';
import { useGameStore } from '../../game/game';
import { fakeAdapter } from '../../game/fake-adapter';
import { useConfirmStore } from '../../app/confirm';
import { useToastStore } from '../../app/toast';
import { bytesToText, textToBytes } from './engineSettings';
import GameSettingsPanel from './GameSettingsPanel.vue';
import AccountSettings from './AccountSettings.vue';

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});

afterEach(() => {
  setEngineAdapter(null);
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

const toastTexts = () => useToastStore().toasts.map((x) => `${x.kind}:${x.text}`);

/** A settings file the fake host holds; writes replace it. */
function settingsHost(initial: string | null) {
  const fake = fakeAdapter();
  let file: Uint8Array | null = initial === null ? null : textToBytes(initial);
  vi.mocked(fake.adapter.readSettings).mockImplementation(async () => file);
  vi.mocked(fake.adapter.writeSettings).mockImplementation(async (bytes) => void (file = bytes));
  setEngineAdapter(fake.adapter);
  return {
    fake,
    text: () => (file ? bytesToText(file) : null),
    set: (t: string) => void (file = textToBytes(t)),
  };
}

async function openPanel() {
  const wrapper = mount(GameSettingsPanel, { attachTo: document.body });
  await flushPromises();
  return wrapper;
}

const slider = (w: ReturnType<typeof mount>, id: string) => w.get<HTMLInputElement>(`#gs-${id}`);

describe('GameSettingsPanel', () => {
  it('shows scroll speed inverted and saves only the moved slider into the file', async () => {
    const file = '[Options]\r\n; mine\r\nScrollRate=1\r\nCustomThing = x ;y\r\n[KEST]\r\nZoom=2\r\n';
    const host = settingsHost(file);
    const w = await openPanel();
    expect(slider(w, 'scrollRate').element.value).toBe('5');
    expect(w.get('[data-test=save]').attributes('disabled')).toBeDefined();

    await slider(w, 'scrollRate').setValue('6');
    expect(w.text()).toContain('Unsaved changes');
    await w.get('[data-test=save]').trigger('click');
    await flushPromises();

    expect(host.text()).toBe(file.replace('ScrollRate=1', 'ScrollRate=0'));
    expect(toastTexts()).toContain('success:Saved');
    expect(w.text()).not.toContain('Unsaved changes');
    expect(w.get('[data-test=save]').attributes('disabled')).toBeDefined();
  });

  it('writes volumes as fractions with six decimals', async () => {
    const host = settingsHost('[Audio]\nSoundVolume=0.7\n');
    const w = await openPanel();
    expect(slider(w, 'soundVolume').element.value).toBe('70');
    await slider(w, 'soundVolume').setValue('50');
    await w.get('[data-test=save]').trigger('click');
    await flushPromises();
    expect(host.text()).toBe('[Audio]\nSoundVolume=0.500000\n');
  });

  it('merges into the file as it is at save time, not as it was at opening', async () => {
    const host = settingsHost('[KEST]\nZoom=0\n');
    const w = await openPanel();
    host.set('[KEST]\nZoom=0\nAddedByEngine=1\n');
    await w.get('[data-setting=fullScreen] input').setValue(true);
    await w.get('[data-test=save]').trigger('click');
    await flushPromises();
    expect(host.text()).toBe('[KEST]\nZoom=0\nAddedByEngine=1\nFullScreen=yes\n');
  });

  it('restore defaults, once confirmed, saves only the settings whose defaults differ', async () => {
    // Detail 2 and tooltips on are already the defaults; zoom and sound are not.
    const file = '[KEST]\nZoom=300\n[Options]\nDetailLevel=2\nToolTips=yes\n[Audio]\nSoundVolume=0.2\n';
    const host = settingsHost(file);
    const w = await openPanel();
    await w.get('[data-test=reset]').trigger('click');
    const confirm = useConfirmStore();
    expect(confirm.pending?.title).toBe('Reset game settings?');
    confirm.pending!.answer(true);
    await flushPromises();
    expect(host.fake.adapter.writeSettings).not.toHaveBeenCalled();

    await w.get('[data-test=save]').trigger('click');
    await flushPromises();
    expect(host.text()).toBe('[KEST]\nZoom=0\n[Options]\nDetailLevel=2\nToolTips=yes\n[Audio]\nSoundVolume=0.700000\n');
  });

  it('declining the reset keeps the edits', async () => {
    settingsHost('[KEST]\nZoom=300\n');
    const w = await openPanel();
    await w.get('[data-test=reset]').trigger('click');
    useConfirmStore().pending!.answer(false);
    await flushPromises();
    expect(w.text()).not.toContain('Unsaved changes');
  });

  it('a failed save keeps the edits and can be tried again', async () => {
    const host = settingsHost('');
    const w = await openPanel();
    vi.mocked(host.fake.adapter.writeSettings).mockRejectedValueOnce('permission denied');
    await w.get('[data-setting=showHidden] input').setValue(true);
    await w.get('[data-test=save]').trigger('click');
    await flushPromises();
    expect(toastTexts()).toContain('error:Could not save. Try again.');
    expect(host.text()).toBe('');
    expect(w.text()).toContain('Unsaved changes');

    await w.get('[data-test=save]').trigger('click');
    await flushPromises();
    expect(host.text()).toBe('[Options]\nShowHidden=yes\n');
  });

  it.each([
    ['the host cannot read it', () => Promise.reject('permission denied')],
    ['it is larger than the engine could have written', async () => new Uint8Array(4 * 1024 * 1024 + 1)],
  ])('shows the load failure and no editor when %s', async (_name, read) => {
    const host = settingsHost(null);
    vi.mocked(host.fake.adapter.readSettings).mockImplementation(read);
    const w = await openPanel();
    expect(w.text()).toContain('Could not read the game settings.');
    expect(w.find('fieldset').exists()).toBe(false);
    expect(w.find('[data-test=save]').exists()).toBe(false);
  });

  it('no file shows the defaults, and builds per batch only while batch queue is on', async () => {
    settingsHost(null);
    const w = await openPanel();
    expect(w.findAll('fieldset').map((f) => f.attributes('data-group'))).toEqual(['display', 'audio', 'controls', 'interface']);
    expect(slider(w, 'scoreVolume').element.value).toBe('40');
    expect(w.find('#gs-shiftQueueCount').exists()).toBe(false);
    await w.get('[data-setting=shiftQueue] input').setValue(true);
    expect(slider(w, 'shiftQueueCount').element.value).toBe('5');
  });
});

function signedIn(account: Record<string, unknown>) {
  const session = useSessionStore();
  session.session = { user_id: 'u1', username: 'ada', token: 't' } as never;
  session.account = { user: { id: 'u1', username: 'ada' }, devices: [], ...account } as never;
  return session;
}

async function openAccount() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'solo', component: { template: '<div />' } },
      { path: '/login', name: 'login', component: { template: '<div />' } },
    ],
  });
  await router.push('/');
  const wrapper = mount(AccountSettings, { attachTo: document.body, global: { plugins: [router] } });
  await flushPromises();
  return { wrapper, router };
}

describe('the game files digest in the game tab', () => {
  const DIGEST = '0123456789abcdef'.repeat(4);
  const digestAt = Date.UTC(2026, 11, 16, 7, 30, 0);

  async function openWith(answer: () => Promise<unknown>, ready = true) {
    const host = settingsHost('');
    vi.mocked(host.fake.adapter.filesDigest).mockImplementation(answer as never);
    useGameStore().resources = { ready, ...(ready ? {} : { reason: 'no_resources' }) };
    const w = await openPanel();
    await flushPromises();
    return { w, field: () => w.get('[data-testid="files-digest"]') };
  }

  it.each([
    ['en', 'Computed', '12 files, 572.2 MB'],
    ['zh-CN', '计算于', '12 个文件，572.2 MB'],
  ])('%s: the short digest, the whole one on hover and copy, and when it was computed', async (code, computed, counts) => {
    setLocale(code);
    const { field } = await openWith(async () => ({ sha256: DIGEST, files: 12, bytes: 600_000_000, computedAt: digestAt }));
    const value = field().get('code');
    expect(value.text()).toBe('0123456789ab…');
    expect(value.attributes('title')).toBe(DIGEST);
    expect(value.attributes('aria-label')).toContain(DIGEST);
    expect(field().text()).toContain(computed);
    expect(field().text()).toContain(counts);
    expect(field().text()).toContain('2026');
    const writeText = vi.fn(async (_text: string) => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await field().get('button').trigger('click');
    await flushPromises();
    expect(writeText.mock.calls).toEqual([[DIGEST]]);
    expect(useToastStore().toasts.at(-1)).toMatchObject({ kind: 'success' });
  });

  it.each([
    ['no game folder', async () => ({ sha256: DIGEST, files: 1, bytes: 1, computedAt: 1 }), false],
    ['the host fails', async () => Promise.reject(new Error('link leaves the folder')), true],
    ['an answer of another form', async () => ({ sha256: DIGEST.toUpperCase(), files: 1, bytes: 1, computedAt: 1 }), true],
  ] as const)('%s: says it is not known, with no digest to copy', async (_case, answer, ready) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { field } = await openWith(answer, ready);
    expect(field().text()).toContain(t('gameSettings.filesUnknown'));
    expect(field().find('code').exists()).toBe(false);
    expect(field().find('button').exists()).toBe(false);
  });
});

describe('AccountSettings', () => {
  it('keeps "Change username" disabled until the name differs, then renames', async () => {
    const session = signedIn({ email: 'ada@example.com' });
    const rename = vi.spyOn(session, 'changeUsername').mockResolvedValue();
    const { wrapper } = await openAccount();
    const button = wrapper.get('[data-test=rename]');
    expect(wrapper.get<HTMLInputElement>('#acct-username').element.value).toBe('ada');
    expect(button.attributes('disabled')).toBeDefined();
    await wrapper.get('#acct-username').setValue('ada_2');
    expect(button.attributes('disabled')).toBeUndefined();
    await wrapper.get('form').trigger('submit');
    await flushPromises();
    expect(rename).toHaveBeenCalledWith('ada_2');
    expect(toastTexts()).toEqual(['success:Saved']);
  });

  it('a guest sees the note and the e-mail form; a refused link keeps what was typed', async () => {
    const session = signedIn({ devices: [{ id: 'd1' }] });
    vi.spyOn(session, 'linkEmail').mockRejectedValue(new Error('email_taken'));
    const { wrapper } = await openAccount();
    expect(wrapper.text()).toContain('Guests cannot play ranked');
    expect(wrapper.find('details').exists()).toBe(false);
    await wrapper.get('#acct-email').setValue('ada@example.com');
    await wrapper.get('#acct-link-password').setValue('longenough');
    await wrapper.get('[data-test=bind-email]').trigger('submit');
    await flushPromises();
    expect(session.linkEmail).toHaveBeenCalledWith('ada@example.com', 'longenough');
    expect(toastTexts()[0]).toMatch(/^error:/);
    expect(wrapper.get<HTMLInputElement>('#acct-email').element.value).toBe('ada@example.com');
  });

  it.each([
    ['empties the three fields after a change', null, ''],
    ['keeps them after a refusal', new Error('wrong_current_password'), 'old-pass-1'],
  ])('password change %s', async (_name, failure, left) => {
    const session = signedIn({ email: 'ada@example.com' });
    const change = vi.spyOn(session, 'changePassword');
    if (failure) change.mockRejectedValue(failure);
    else change.mockResolvedValue();
    const { wrapper } = await openAccount();
    expect(wrapper.find('[data-test=bind-email]').exists()).toBe(false);
    await wrapper.get('#acct-current').setValue('old-pass-1');
    await wrapper.get('#acct-new').setValue('new-pass-1');
    await wrapper.get('#acct-repeat').setValue('new-pass-1');
    await wrapper.get('details form').trigger('submit');
    await flushPromises();
    expect(change).toHaveBeenCalledWith('old-pass-1', 'new-pass-1', 'new-pass-1');
    expect(wrapper.get<HTMLInputElement>('#acct-current').element.value).toBe(left);
    expect(toastTexts()[0]!.startsWith(failure ? 'error:' : 'success:')).toBe(true);
  });

  const BYTES_MESSAGE =
    'Passwords can be at most 72 bytes long (72 English letters or digits, or 24 Chinese characters)';
  it.each([
    ['a new password', { email: 'ada@example.com' }, ['#acct-new', '#acct-repeat'], 'details form'],
    ['the password of a linked e-mail', { devices: [{ id: 'd1' }] }, ['#acct-link-password'], '[data-test=bind-email]'],
  ])('%s over 72 bytes is said at once, kept whole, and refused on submit', async (_w, account, fields, form) => {
    signedIn(account);
    const { wrapper } = await openAccount();
    const long = '玩'.repeat(24) + 'x';
    if (wrapper.find('#acct-email').exists()) await wrapper.get('#acct-email').setValue('ada@example.com');
    if (wrapper.find('#acct-current').exists()) await wrapper.get('#acct-current').setValue('old-pass-1');
    for (const f of fields) await wrapper.get(f).setValue(long);
    const first = wrapper.get(fields[0]!);
    expect(first.attributes('aria-invalid')).toBe('true');
    expect(wrapper.findAll('[role=alert]').map((e) => e.text())).toEqual([BYTES_MESSAGE]);
    expect(first.element).toHaveProperty('value', long);
    await wrapper.get(form).trigger('submit');
    await flushPromises();
    expect(toastTexts()).toEqual([`error:${BYTES_MESSAGE}`]);
  });

  it('shows GitHub and Google links, and unlinks GitHub', async () => {
    const session = signedIn({ email: 'a@b.c', custom_id: 'gh:42', user: { id: 'u1', username: 'ada', google_id: 'g' } });
    const unlink = vi.spyOn(session, 'unlinkGithub').mockResolvedValue();
    const { wrapper } = await openAccount();
    expect(wrapper.text()).toContain('GitHub · Linked');
    expect(wrapper.text()).toContain('Google · Linked');
    await wrapper.get('button.btn--ghost').trigger('click');
    await flushPromises();
    expect(unlink).toHaveBeenCalled();
  });

  it('sign out cancels the search, leaves the room, closes the overlay and goes to sign-in', async () => {
    const session = signedIn({ email: 'a@b.c' });
    const signOut = vi.spyOn(session, 'signOut').mockImplementation(() => undefined);
    const mm = useMatchmakingStore();
    mm.ticket = 'tk';
    const cancel = vi.spyOn(mm, 'cancel').mockResolvedValue();
    const room = useRoomStore();
    room.roomId = 'r1';
    const leave = vi.spyOn(room, 'leave').mockRejectedValue(new Error('not_in_room'));
    const desktop = useDesktopStore();
    desktop.settingsTab = 'account';
    const { wrapper, router } = await openAccount();
    await wrapper.get('[data-test=logout]').trigger('click');
    await flushPromises();
    expect([cancel.mock.calls.length, leave.mock.calls.length, signOut.mock.calls.length]).toEqual([1, 1, 1]);
    expect(desktop.settingsTab).toBe('');
    expect(router.currentRoute.value.name).toBe('login');
  });

  it('sign out everywhere asks first and does nothing when declined', async () => {
    const session = signedIn({ email: 'a@b.c' });
    const everywhere = vi.spyOn(session, 'signOutEverywhere').mockResolvedValue();
    const { wrapper } = await openAccount();
    await wrapper.get('[data-test=logout-all]').trigger('click');
    const confirm = useConfirmStore();
    expect(confirm.pending).toMatchObject({ title: 'Sign out everywhere?', danger: true });
    confirm.pending!.answer(false);
    await flushPromises();
    expect(everywhere).not.toHaveBeenCalled();
  });
});
