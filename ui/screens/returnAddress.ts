/** Where to go after signing in: a local path from `next`, else the lobby. */
export function returnAddress(next: unknown): string {
  return typeof next === 'string' && next.startsWith('/') && !next.startsWith('//') ? next : '/lobby';
}
