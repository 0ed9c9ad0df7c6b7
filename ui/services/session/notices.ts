// Notices the service kept for the user. Nakama keeps every persistent notice but never pushes the
// kept ones to a socket that opens (our Node host does), so after each open the page lists them
// from a cursor remembered per user, and hands each to the same handlers as live ones, once per
// id: a notice can come both ways. A handed notice is then deleted from the service, as our Node
// host marks it delivered, so that another launch does not list it again.
import type { Notification, NotificationList } from '@heroiclabs/nakama-js';
import { isHttpAnswer } from '../errors';
import { readItem, writeItem } from '../storage';

export const NOTICE_CURSOR_KEY = 'kest.notices';

/** Nakama's largest page. */
export const NOTICE_PAGE = 100;
/** Pages listed per open; the rest wait for the next open (the cursor stays where it got to). */
export const NOTICE_PAGES = 3;
/** Ids per delete: they travel in the query string. */
export const NOTICE_DELETE_BATCH = 50;
const SEEN_LIMIT = 1000;
const CURSOR_USERS = 8;
const CURSOR_FORM = /^[A-Za-z0-9_-]{1,1024}$/;

export interface NoticeNeeds {
  userId(): string;
  list(limit: number, cursor: string | undefined): Promise<NotificationList>;
  remove(ids: string[]): Promise<unknown>;
  deliver(n: Notification): void;
}

type Cursors = Record<string, string>;

const unreadable = (status: number) => status === 400 || status === 500;

function readCursors(): Cursors {
  try {
    const v: unknown = JSON.parse(readItem('local', NOTICE_CURSOR_KEY) || '{}');
    if (typeof v !== 'object' || v === null || Array.isArray(v)) return {};
    const out: Cursors = {};
    for (const [user, cursor] of Object.entries(v)) {
      if (typeof cursor === 'string' && CURSOR_FORM.test(cursor)) out[user] = cursor;
    }
    return out;
  } catch {
    return {};
  }
}

/** The remembered cursor of a user's kept notices. */
export function noticeCursor(userId: string): string | undefined {
  return readCursors()[userId];
}

function rememberCursor(userId: string, cursor: string | undefined): void {
  if (cursor !== undefined && !CURSOR_FORM.test(cursor)) return;
  const all = readCursors();
  delete all[userId];
  if (cursor === undefined) {
    writeItem('local', NOTICE_CURSOR_KEY, JSON.stringify(all));
    return;
  }
  // The latest user last; users beyond a few (others who signed in here) are forgotten first.
  const kept = Object.entries(all).slice(-(CURSOR_USERS - 1));
  writeItem('local', NOTICE_CURSOR_KEY, JSON.stringify(Object.fromEntries([...kept, [userId, cursor]])));
}

export function keptNotices(needs: NoticeNeeds) {
  let owner = '';
  const seen = new Set<string>();
  let doomed: string[] = [];
  let deleting = false;
  let listing: Promise<void> | null = null;
  let again = false;
  /**
   * Whether the service keeps a list: unknown until it answers one, false when it has none (our
   * Node host pushes instead). Deletes wait for a yes.
   */
  let listed: boolean | undefined;

  /** The signed-in user; what was remembered for another one is dropped. */
  function user(): string {
    const u = needs.userId();
    if (u !== owner) {
      owner = u;
      seen.clear();
      doomed = [];
    }
    return u;
  }

  /** Hands a notice over unless one with its id was handed over before. */
  function take(n: Notification): void {
    user();
    const id = typeof n.id === 'string' ? n.id : '';
    if (id) {
      if (seen.has(id)) return;
      seen.add(id);
      if (seen.size > SEEN_LIMIT) seen.delete(seen.values().next().value as string);
    }
    needs.deliver(n);
    if (id && n.persistent) forget(id);
  }

  function forget(id: string): void {
    if (listed === false) return;
    if (doomed.length >= SEEN_LIMIT) doomed.shift();
    doomed.push(id);
    void flush();
  }

  /** One delete at a time; ids that come meanwhile go with the next one. */
  async function flush(): Promise<void> {
    if (deleting || listed !== true) return;
    deleting = true;
    try {
      while (doomed.length) {
        const u = owner;
        const batch = doomed.splice(0, NOTICE_DELETE_BATCH);
        try {
          await needs.remove(batch);
        } catch {
          // Left on the service: the cursor still keeps this launch from listing them again.
        }
        if (owner !== u) break;
      }
    } finally {
      deleting = false;
    }
  }

  async function listFrom(u: string): Promise<void> {
    let cursor = noticeCursor(u);
    for (let page = 0; page < NOTICE_PAGES; page++) {
      let answer: NotificationList;
      try {
        answer = await needs.list(NOTICE_PAGE, cursor);
      } catch (failure) {
        if (isHttpAnswer(failure) && failure.status === 404) {
          listed = false;
          doomed = [];
        } else if (isHttpAnswer(failure) && unreadable(failure.status) && cursor !== undefined && user() === u) {
          // A cursor the service cannot read (another deployment's; Nakama answers 500): start
          // again from the first; what was handed over before is deleted already.
          rememberCursor(u, undefined);
          cursor = undefined;
          continue;
        }
        return;
      }
      if (user() !== u) return;
      listed = true;
      const notices = Array.isArray(answer.notifications) ? answer.notifications : [];
      for (const n of notices) take(n);
      const next = answer.cacheable_cursor;
      if (typeof next !== 'string' || !CURSOR_FORM.test(next)) return;
      rememberCursor(u, next);
      if (notices.length < NOTICE_PAGE || next === cursor) return;
      cursor = next;
    }
  }

  /** Lists what was kept since the remembered cursor; a call while one runs lists once more after it. */
  function listKept(): Promise<void> {
    if (listing) {
      again = true;
      return listing;
    }
    listing = (async () => {
      do {
        again = false;
        const u = user();
        if (!u) return;
        await listFrom(u);
      } while (again);
    })().finally(() => {
      listing = null;
      void flush();
    });
    return listing;
  }

  return { take, listKept };
}
