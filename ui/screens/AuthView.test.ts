import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, type Router } from 'vue-router';
import AuthView from './AuthView.vue';
import { createAppRouter } from './router';
import { setLocale } from '../services/catalogue';
import { useSessionStore } from '../services/session';
import { makeSession } from '../services/session/fake-client';

let session: ReturnType<typeof useSessionStore>;
let router: Router;

/** The sign-in screen; `guest` is what the service configuration says, or that it cannot be read. */
async function view(mode: 'login' | 'register', path: string, guest: boolean | 'unreachable' = true, attach = false) {
  setActivePinia(createPinia());
  session = useSessionStore();
  session.restore = (async () => false) as typeof session.restore;
  session.loadConfig = (async () => {
    if (guest === 'unreachable') return null;
    session.config = { guest_enabled: guest };
    return session.config;
  }) as typeof session.loadConfig;
  router = createAppRouter(createMemoryHistory());
  await router.push(path);
  const wrapper = mount(AuthView, { props: { mode }, global: { plugins: [router] }, ...(attach ? { attachTo: document.body } : {}) });
  await flushPromises();
  return wrapper;
}

const errorsShown = (w: Awaited<ReturnType<typeof view>>) => w.findAll('[role=alert]').map((e) => e.text());

beforeEach(() => setLocale('en'));
afterEach(() => session?.dispose());

describe('sign-up checks', () => {
  it('shows the password and the mismatch errors together, and sends nothing', async () => {
    const w = await view('register', '/register');
    const register = vi.spyOn(session, 'register');
    await w.find('#auth-email').setValue('pilot@example.com');
    await w.find('#auth-username').setValue('Ace_1-b');
    await w.find('#auth-password').setValue('1234567');
    await w.find('#auth-confirm').setValue('7654321');
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toEqual(['Passwords need at least 8 characters', 'The passwords do not match']);
    expect(register).not.toHaveBeenCalled();
  });

  it.each([
    ['pilot@example', 'Ace', 'Invalid email'],
    ['pilot@example.com', 'ace pilot', 'Invalid username'],
    ['a b@example.com', 'Ace', 'Invalid email'],
    ['pilot@example.com', 'x'.repeat(25), 'At most 24 characters'],
  ])('refuses %s / %s with "%s"', async (email, name, message) => {
    const w = await view('register', '/register');
    await w.find('#auth-email').setValue(email);
    await w.find('#auth-username').setValue(name);
    await w.find('#auth-password').setValue('password1');
    await w.find('#auth-confirm').setValue('password1');
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toContain(message);
  });
});

describe('sign-in', () => {
  it('needs both fields, then shows the service failure until the account is edited', async () => {
    const w = await view('login', '/login?next=/maps');
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toEqual(['Enter your username or email', 'Enter your password']);

    vi.spyOn(session, 'signIn').mockRejectedValue(
      new Response('{"message":"invalid_credentials"}', { status: 401 }),
    );
    await w.find('#auth-account').setValue('pilot');
    await w.find('#auth-password').setValue('wrong-password');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.find('.form-error').text()).toBe('Wrong username/email or password');
    expect(session.signIn).toHaveBeenCalledWith('pilot', 'wrong-password', true);
    await w.find('#auth-account').setValue('pilot2');
    expect(w.find('.form-error').exists()).toBe(false);
  });

  it('follows `next` after signing in', async () => {
    const w = await view('login', '/login?next=/maps');
    vi.spyOn(session, 'signIn').mockImplementation(async () => {
      session.session = makeSession('user-1');
    });
    await w.find('#auth-account').setValue('pilot');
    await w.find('#auth-password').setValue('password1');
    await w.find('form').trigger('submit');
    // The next screen loads (and, under test, compiles) on first use: seconds on a loaded machine.
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/maps'), { timeout: 25_000 });
  }, 30_000);

  it.each([
    ['/login?next=/rooms/r1.local', true, 'Enter the room as a guest', true],
    ['/login', true, 'Play as guest', false],
    ['/login', false, null, false],
  ])('at %s with guests %s the guest button reads %s', async (path, guest, label, banner) => {
    const w = await view('login', path, guest);
    const button = w.findAll('button').find((b) => /guest/.test(b.text()));
    expect(button?.text() ?? null).toBe(label);
    expect(w.text().includes('You have a room invitation')).toBe(banner);
  });
});

describe('as a person meets the form', () => {
  it.each([
    ['login', '/login', 'auth-account', 'auth-email'],
    ['register', '/register', 'auth-email', 'auth-account'],
  ] as const)('%s starts with the keyboard in its first field (%s), and a switch moves it to the other form', async (mode, path, first, other) => {
    const w = await view(mode, path, true, true);
    expect(document.activeElement?.id).toBe(first);
    // Typing lands there.
    await w.find(`#${first}`).setValue('ace');
    expect((document.activeElement as HTMLInputElement).value).toBe('ace');
    // The other mode focuses its own first field once the link's focus has left the form.
    (document.activeElement as HTMLElement).blur();
    await w.setProps({ mode: mode === 'login' ? 'register' : 'login' });
    await flushPromises();
    expect(document.activeElement?.id).toBe(other);
    w.unmount();
  });

  it('Tab goes account, password, show-password, sign in, and only then the reset link', async () => {
    const w = await view('login', '/login');
    const order = w
      .findAll('form input, form button, form a')
      .map((e) => e.attributes('id') ?? e.attributes('type') ?? e.text());
    expect(order).toEqual(['auth-account', 'auth-password', 'button', 'submit', 'Forgot password?']);
  });

  it('counts a password in characters: five emoji and Chinese characters are too short', async () => {
    const w = await view('register', '/register');
    const register = vi.spyOn(session, 'register');
    await w.find('#auth-email').setValue('pilot@example.com');
    await w.find('#auth-username').setValue('Ace');
    await w.find('#auth-password').setValue('🎮🔥玩家😀');
    await w.find('#auth-confirm').setValue('🎮🔥玩家😀');
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toEqual(['Passwords need at least 8 characters']);
    expect(register).not.toHaveBeenCalled();
  });

  const BYTES_MESSAGE =
    'Passwords can be at most 72 bytes long (72 English letters or digits, or 24 Chinese characters)';
  it.each([
    ['register', '#auth-username', 'x'.repeat(5000), 'At most 24 characters'],
    ['register', '#auth-password', 'p'.repeat(73), BYTES_MESSAGE],
    ['register', '#auth-password', '玩'.repeat(24) + 'x', BYTES_MESSAGE],
    ['login', '#auth-password', 'p'.repeat(129), 'At most 128 characters'],
  ] as const)('%s: %s says its limit at once instead of cutting the text', async (mode, field, text, message) => {
    const w = await view(mode, `/${mode}`);
    const send = vi.spyOn(session, mode === 'login' ? 'signIn' : 'register');
    const input = w.find(field);
    await input.setValue(text);
    expect(errorsShown(w)).toEqual([message]);
    expect((input.element as HTMLInputElement).value).toHaveLength(text.length);
    expect(input.attributes('aria-invalid')).toBe('true');
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toContain(message);
    expect(send).not.toHaveBeenCalled();
  });

  it('signs up with a password of exactly 72 bytes', async () => {
    const w = await view('register', '/register');
    const register = vi.spyOn(session, 'register').mockResolvedValue();
    const fits = '玩'.repeat(24);
    await w.find('#auth-email').setValue('pilot@example.com');
    await w.find('#auth-username').setValue('Ace');
    await w.find('#auth-password').setValue(fits);
    await w.find('#auth-confirm').setValue(fits);
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toEqual([]);
    expect(register).toHaveBeenCalledWith('pilot@example.com', 'Ace', fits);
  });

  it('signs in with an older password longer than 72 bytes', async () => {
    const w = await view('login', '/login');
    const signIn = vi.spyOn(session, 'signIn').mockResolvedValue();
    const older = '玩'.repeat(100); // 300 bytes, allowed when it was set
    await w.find('#auth-account').setValue('pilot');
    await w.find('#auth-password').setValue(older);
    await w.find('form').trigger('submit');
    expect(errorsShown(w)).toEqual([]);
    expect(signIn).toHaveBeenCalledWith('pilot', older, true);
  });

  it('shows the service refusing a new password as too long', async () => {
    const w = await view('register', '/register');
    vi.spyOn(session, 'register').mockRejectedValue(
      new Response('{"error":{},"message":"password_too_long","code":3}', { status: 400 }),
    );
    await w.find('#auth-email').setValue('pilot@example.com');
    await w.find('#auth-username').setValue('Ace');
    await w.find('#auth-password').setValue('password1');
    await w.find('#auth-confirm').setValue('password1');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.find('.form-error').text()).toBe(BYTES_MESSAGE);
  });

  it('a network failure says what to do', async () => {
    const w = await view('login', '/login');
    vi.spyOn(session, 'signIn').mockRejectedValue(new TypeError('Failed to fetch'));
    await w.find('#auth-account').setValue('pilot');
    await w.find('#auth-password').setValue('password1');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.find('.form-error').text()).toContain('Check your internet connection');
  });

  it.each([
    [false, 'Guest play is disabled on this server'],
    ['unreachable' as const, 'Guest play needs the game service'],
  ])('without a guest button (guests: %s) a line says why', async (guest, note) => {
    const w = await view('login', '/login', guest);
    expect(w.findAll('button').some((b) => /guest/i.test(b.text()))).toBe(false);
    expect(w.text()).toContain(note);
  });

  it('the eye shows another glyph and says so while the password is shown', async () => {
    const w = await view('login', '/login');
    const eye = w.get('button[aria-pressed]');
    expect(eye.attributes('aria-label')).toBe('Show password');
    expect(eye.get('use').attributes('href')).toBe('#i-eye');
    await eye.trigger('click');
    expect(w.get('#auth-password').attributes('type')).toBe('text');
    expect(eye.attributes('aria-pressed')).toBe('true');
    expect(eye.attributes('aria-label')).toBe('Hide password');
    expect(eye.get('use').attributes('href')).toBe('#i-eye-off');
  });
});
