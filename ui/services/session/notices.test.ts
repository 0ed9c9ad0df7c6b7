import { describe, expect, it, vi } from 'vitest';
import type { Notification } from '@heroiclabs/nakama-js';
import { fakeService, type FakeClient } from './fake-client';
import { NOTICE_CURSOR_KEY, NOTICE_PAGE, NOTICE_PAGES, noticeCursor } from './notices';

const svc = fakeService();

/**
 * The kept notices of one user as Nakama lists them: oldest first, after the cacheable cursor
 * (here "s<seq>" of the last one listed); an empty page gives the cursor it was asked with.
 */
class KeptList {
  private seq = 0;
  rows: { seq: number; n: Notification }[] = [];
  deleted: string[] = [];
  /** Holds the answers to list calls until `release`. */
  private held: (() => void)[] | null = null;

  constructor(fake: FakeClient) {
    fake.answers.listNotifications = async (_s, limit, cursor) => {
      const after = typeof cursor === 'string' ? Number(cursor.slice(1)) : 0;
      const page = this.rows.filter((r) => r.seq > after).slice(0, limit as number);
      // The service read its rows when asked; the answer may come later.
      if (this.held) await new Promise<void>((go) => this.held!.push(go));
      const last = page[page.length - 1];
      return {
        notifications: page.map((r) => r.n),
        cacheable_cursor: last ? `s${last.seq}` : (cursor ?? 's0'),
      };
    };
    fake.answers.deleteNotifications = (_s, ids) => {
      this.deleted.push(...(ids as string[]));
      this.rows = this.rows.filter((r) => !(ids as string[]).includes(r.n.id ?? ''));
      return true;
    };
  }

  add(...ids: string[]): Notification[] {
    return ids.map((id) => {
      const n = { id, code: 100, persistent: true, content: { room_id: id } };
      this.rows.push({ seq: ++this.seq, n });
      return n;
    });
  }

  hold(): void {
    this.held = [];
  }

  release(): void {
    const waiting = this.held ?? [];
    this.held = null;
    for (const go of waiting) go();
  }
}

const cursorsAsked = () => svc.fake.named('listNotifications').map((c) => c[3]);

async function online(store: ReturnType<typeof svc.newStore>, how: () => Promise<void>): Promise<void> {
  await how();
  await vi.waitFor(() => expect(store.status).toBe('online'));
}

function handed(store: ReturnType<typeof svc.newStore>): string[] {
  const ids: string[] = [];
  store.on<Notification>('notification', (n) => ids.push(n.id ?? '?'));
  return ids;
}

describe('kept notices', () => {
  it.each([
    ['pushed on open before the list answers (our Node host)', 'before'],
    ['pushed live after the list answered', 'after'],
  ])('a notice both %s and listed is handed over once', async (_, when) => {
    const kept = new KeptList(svc.fake);
    const [a, b] = kept.add('a', 'b');
    const store = svc.newStore();
    const ids = handed(store);
    kept.hold();
    await online(store, () => store.signIn('alice', 'password1', true));
    if (when === 'before') {
      svc.last().onnotification({ code: 100, ...a!, persistent: true });
      kept.release();
    } else {
      kept.release();
      await vi.waitFor(() => expect(ids).toEqual(['a', 'b']));
      svc.last().onnotification({ code: 100, ...b!, persistent: true });
    }
    await vi.waitFor(() => expect(kept.deleted.sort()).toEqual(['a', 'b']));
    expect(ids.sort()).toEqual(['a', 'b']);
  });

  it('hands over live notices without an id every time, and deletes only persistent ones', async () => {
    const kept = new KeptList(svc.fake);
    const store = svc.newStore();
    const ids = handed(store);
    await online(store, () => store.signIn('alice', 'password1', true));
    await vi.waitFor(() => expect(svc.fake.named('listNotifications')).toHaveLength(1));
    svc.last().onnotification({ code: -1 });
    svc.last().onnotification({ code: -1 });
    svc.last().onnotification({ code: 101, id: 'passing', persistent: false });
    svc.last().onnotification({ code: 101, id: 'kept', persistent: true });
    expect(ids).toEqual(['?', '?', 'passing', 'kept']);
    await vi.waitFor(() => expect(kept.deleted).toEqual(['kept']));
  });

  it('keeps the cursor per user: a reconnect and a later launch ask only for newer notices', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const kept = new KeptList(svc.fake);
    kept.add('a', 'b');
    const first = svc.newStore();
    const ids = handed(first);
    await online(first, () => first.signIn('alice', 'password1', true));
    await vi.waitFor(() => expect(ids).toEqual(['a', 'b']));
    await vi.waitFor(() => expect(noticeCursor('user-1')).toBe('s2'));

    // Sent while the connection was lost; what was deleted meanwhile does not move the cursor back.
    kept.add('c');
    svc.last().lose('');
    await vi.waitFor(() => expect(ids).toEqual(['a', 'b', 'c']), { timeout: 3000 });
    expect(cursorsAsked()).toEqual([undefined, 's2']);
    expect(noticeCursor('user-1')).toBe('s3');

    first.signOut();
    kept.add('d');
    const later = svc.newStore();
    const laterIds = handed(later);
    await online(later, () => later.signIn('alice', 'password1', true));
    await vi.waitFor(() => expect(laterIds).toEqual(['d']));
    expect(cursorsAsked()).toEqual([undefined, 's2', 's3']);

    // Another user on this machine starts from the beginning, and both cursors stay.
    later.signOut();
    svc.fake.uid = 'user-2';
    const other = svc.newStore();
    await online(other, () => other.signIn('bob', 'password1', true));
    await vi.waitFor(() => expect(cursorsAsked()).toEqual([undefined, 's2', 's3', undefined]));
    expect(noticeCursor('user-1')).toBe('s4');
  });

  it(`lists at most ${NOTICE_PAGES} pages per open; the next open goes on from there`, async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const kept = new KeptList(svc.fake);
    const total = NOTICE_PAGE * NOTICE_PAGES + 20;
    kept.add(...Array.from({ length: total }, (_, i) => `n${i}`));
    const store = svc.newStore();
    const ids = handed(store);
    await online(store, () => store.signIn('alice', 'password1', true));
    await vi.waitFor(() => expect(ids).toHaveLength(NOTICE_PAGE * NOTICE_PAGES));
    expect(svc.fake.named('listNotifications')).toHaveLength(NOTICE_PAGES);
    expect(svc.fake.named('listNotifications').every((c) => c[2] === NOTICE_PAGE)).toBe(true);
    // Deleted in batches small enough for a query string.
    await vi.waitFor(() => expect(kept.deleted).toHaveLength(NOTICE_PAGE * NOTICE_PAGES));
    expect(Math.max(...svc.fake.named('deleteNotifications').map((c) => (c[2] as string[]).length))).toBe(50);

    svc.last().lose('');
    await vi.waitFor(() => expect(ids).toHaveLength(total), { timeout: 3000 });
    expect(new Set(ids).size).toBe(total);
    expect(ids[total - 1]).toBe(`n${total - 1}`);
  });

  it('an open while a listing runs lists once more after it, so nothing sent meanwhile waits', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    const kept = new KeptList(svc.fake);
    kept.add('a');
    const store = svc.newStore();
    const ids = handed(store);
    kept.hold();
    await online(store, () => store.signIn('alice', 'password1', true));
    svc.last().lose('');
    kept.add('b');
    await vi.waitFor(() => expect(svc.fake.connects).toHaveLength(2), { timeout: 3000 });
    await vi.waitFor(() => expect(store.status).toBe('online'));
    kept.release();
    await vi.waitFor(() => expect(ids).toEqual(['a', 'b']));
  });

  it('on a host without the list (404) live notices still arrive and nothing is deleted', async () => {
    svc.fake.answers.listNotifications = () => {
      throw new Response('{}', { status: 404 });
    };
    const store = svc.newStore();
    const ids = handed(store);
    await online(store, () => store.signIn('alice', 'password1', true));
    svc.last().onnotification({ code: 100, id: 'pushed', persistent: true });
    await vi.waitFor(() => expect(svc.fake.named('listNotifications')).toHaveLength(1));
    svc.last().onnotification({ code: 100, id: 'live', persistent: true });
    svc.last().onnotification({ code: 100, id: 'live', persistent: true });
    expect(ids).toEqual(['pushed', 'live']);
    expect(store.status).toBe('online');
    // A call made after them is answered after any delete they would have asked for.
    await store.refreshAccount();
    expect(svc.fake.named('deleteNotifications')).toHaveLength(0);
  });

  it.each([400, 500])('a cursor the service refuses (%i) is dropped and the list read from the first', async (status) => {
    localStorage.setItem(NOTICE_CURSOR_KEY, JSON.stringify({ 'user-1': 'stale', 'user-2': 's9' }));
    const kept = new KeptList(svc.fake);
    kept.add('a');
    const list = svc.fake.answers.listNotifications!;
    svc.fake.answers.listNotifications = (...args) => {
      if (args[2] === 'stale') throw new Response('{"message":"Error retrieving notifications."}', { status });
      return list(...args);
    };
    const store = svc.newStore();
    const ids = handed(store);
    await online(store, () => store.signIn('alice', 'password1', true));
    await vi.waitFor(() => expect(ids).toEqual(['a']));
    expect(cursorsAsked()).toEqual(['stale', undefined]);
    await vi.waitFor(() => expect(noticeCursor('user-1')).toBe('s1'));
    expect(noticeCursor('user-2')).toBe('s9');
  });

  it('a stored cursor that is not the service form is not sent', async () => {
    localStorage.setItem(NOTICE_CURSOR_KEY, JSON.stringify({ 'user-1': 'bad cursor\u0000', other: 7 }));
    new KeptList(svc.fake);
    const store = svc.newStore();
    await online(store, () => store.signIn('alice', 'password1', true));
    await vi.waitFor(() => expect(cursorsAsked()).toEqual([undefined]));
  });
});
