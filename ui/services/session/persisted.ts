// What the session keeps in storage: the tokens under "kest.session" and the guest's device id.
import type { Session } from '@heroiclabs/nakama-js';
import { readItem, removeItem, writeItem } from '../storage';

export const SESSION_KEY = 'kest.session';
export const DEVICE_KEY = 'kest.device';

export interface Persisted {
  token: string;
  refresh: string;
  remember: boolean;
}

function parsePersisted(text: string): Persisted | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Partial<Persisted>;
    if (typeof v.token !== 'string' || typeof v.refresh !== 'string') return null;
    return { token: v.token, refresh: v.refresh, remember: v.remember === true };
  } catch {
    return null;
  }
}

/** Remembered sessions go to persistent storage, the others to per-launch storage; never both. */
export function persist(s: Session, remember: boolean): void {
  const value = JSON.stringify({ token: s.token, refresh: s.refresh_token, remember });
  writeItem(remember ? 'local' : 'session', SESSION_KEY, value);
  removeItem(remember ? 'session' : 'local', SESSION_KEY);
}

export function loadPersisted(): Persisted | null {
  return parsePersisted(readItem('local', SESSION_KEY)) ?? parsePersisted(readItem('session', SESSION_KEY));
}

export function clearPersisted(): void {
  removeItem('local', SESSION_KEY);
  removeItem('session', SESSION_KEY);
}

/** The user id in a stored session value; empty when it cannot be read. */
export function storedUserId(text: string | null): string {
  const p = parsePersisted(text ?? '');
  if (!p) return '';
  try {
    const part = p.token.split('.')[1] ?? '';
    const claims = JSON.parse(atob(part.replace(/-/g, '+').replace(/_/g, '/'))) as { uid?: unknown };
    return typeof claims.uid === 'string' ? claims.uid : '';
  } catch {
    return '';
  }
}

/** The guest's device id, made once per installation. */
export function deviceId(): string {
  let id = readItem('local', DEVICE_KEY);
  if (!id) {
    id = globalThis.crypto.randomUUID();
    writeItem('local', DEVICE_KEY, id);
  }
  return id;
}
