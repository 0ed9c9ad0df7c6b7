const AVATAR_COLOURS = ['red', 'blue', 'purple', 'amber'] as const;

export function initials(name: string): string {
  const kept = name.replace(/[^A-Za-z0-9]/g, '').slice(0, 2).toUpperCase();
  return kept || '?';
}

export function avatarColour(id: string, name: string): (typeof AVATAR_COLOURS)[number] {
  const source = id || name;
  let hash = 0;
  for (let i = 0; i < source.length; i++) hash = (Math.imul(hash, 31) + source.charCodeAt(i)) >>> 0;
  return AVATAR_COLOURS[hash % 4]!;
}

/** Wins as a whole percentage of games, or "—" without games. */
export function winRate(wins: number, games: number): string {
  return games > 0 ? `${Math.round((wins / games) * 100)}%` : '—';
}
