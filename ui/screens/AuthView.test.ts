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

async function view(mode: 'login' | 'register', path: string, guest = true) {
  setActivePinia(createPinia());
  session = useSessionStore();
  session.restore = (async () => false) as typeof session.restore;
  session.loadConfig = (async () => {
    session.config = { guest_enabled: guest };
    return session.config;
  }) as typeof session.loadConfig;
  router = createAppRouter(createMemoryHistory());
  await router.push(path);
  const wrapper = mount(AuthView, { props: { mode }, global: { plugins: [router] } });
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
    ['pilot@example.com', 'x'.repeat(25), 'Invalid username'],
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
    // The next screen loads on first use, so the move ends a little later.
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/maps'));
  });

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
