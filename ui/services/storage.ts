// Storage that cannot be read or written counts as empty and never fails an operation.

type Area = 'local' | 'session';

function area(which: Area): Storage | null {
  try {
    return (which === 'local' ? globalThis.localStorage : globalThis.sessionStorage) ?? null;
  } catch {
    return null;
  }
}

export function readItem(which: Area, key: string): string {
  try {
    return area(which)?.getItem(key) ?? '';
  } catch {
    return '';
  }
}

export function writeItem(which: Area, key: string, value: string): void {
  try {
    area(which)?.setItem(key, value);
  } catch {
    // A full or denied storage only loses the value.
  }
}

export function removeItem(which: Area, key: string): void {
  try {
    area(which)?.removeItem(key);
  } catch {
    // As above.
  }
}
