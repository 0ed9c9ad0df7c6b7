// Persisted preferences: one JSON object per key; anything unreadable counts as absent.
import { readItem, writeItem } from '../services/storage';

export function readPrefs(key: string): Record<string, unknown> {
  const text = readItem('local', key);
  if (!text || text.length > 64 * 1024) return {};
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : {};
  } catch {
    return {};
  }
}

export function bool(stored: Record<string, unknown>, name: string, fallback: boolean): boolean {
  const v = stored[name];
  return typeof v === 'boolean' ? v : fallback;
}

export function writePrefs(key: string, value: object): void {
  writeItem('local', key, JSON.stringify(value));
}
