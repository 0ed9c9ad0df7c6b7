import { describe, expect, it, vi } from 'vitest';
import { fakeService } from './fake-client';

const svc = fakeService();

describe('windows of the same user', () => {
  async function signedInStore(uid: string) {
    const store = svc.newStore();
    svc.fake.uid = uid;
    await store.signIn(uid, 'password1', true);
    await vi.waitFor(() => expect(['online', 'replaced']).toContain(store.status));
    return store;
  }

  it('the second window yields to the first, and "Use here" moves the connection', async () => {
    const first = await signedInStore('user-1');
    expect(first.status).toBe('online');
    const second = await signedInStore('user-1');
    expect(second.status).toBe('replaced');
    expect(second.socket).toBeNull();

    await second.takeOver();
    expect(second.status).toBe('online');
    await vi.waitFor(() => expect(first.status).toBe('replaced'));
    expect(first.socket).toBeNull();
  });

  it('windows of different users never answer each other', async () => {
    const first = await signedInStore('user-1');
    const second = await signedInStore('user-2');
    expect(first.status).toBe('online');
    expect(second.status).toBe('online');
  });
});
