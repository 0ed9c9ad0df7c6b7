// Pure pieces of the desktop frame: time texts, the game panel's heading, the room closed notice,
// the diagnostics report.

/** "m:ss" below an hour, "h:mm:ss" from one hour; negative counts as zero. */
export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The game panel's heading key for the engine's latest status line. */
export function headingFor(spawning: boolean, line: string): string {
  if (spawning) return 'game.starting';
  const l = line.toLowerCase();
  if (l.includes('relay') || l.includes('connect')) return 'game.connecting';
  if (l.includes('wait') || l.includes('barrier') || l.includes('confirm')) return 'game.waiting';
  if (l.includes('load')) return 'game.loading';
  return 'desk.game.running';
}

const CLOSED_KEYS: Record<string, string> = {
  host_left: 'closedHost',
  kicked: 'closedKicked',
  game_over: 'closedOver',
  match_declined: 'closedDeclined',
  server_shutdown: 'closedServer',
};

/** The notice for a room that closed while the user looked elsewhere; none for leaving it. */
export function closedNotice(reason: string): { key: string; kind: 'info' | 'error' } | null {
  if (!reason || reason === 'left') return null;
  return { key: `room.${CLOSED_KEYS[reason] ?? 'closedEmpty'}`, kind: reason === 'game_over' ? 'info' : 'error' };
}

export const DIAGNOSTIC_LOG_LINES = 200;
export const CRASH_LOG_LINES = 12;

export function diagnosticsReport(build: string, userAgent: string, errorKey: string, log: string | null): string {
  const lines = [`KESTREL launcher, game version ${build || 'unknown'}`, userAgent];
  if (errorKey) lines.push(`Error: ${errorKey}`);
  lines.push('--- engine log ---');
  if (log) lines.push(log.replace(/\n+$/, ''));
  return lines.join('\n');
}

/** The last `n` non-empty lines of a log text. */
export function lastLines(text: string, n: number): string[] {
  return text
    .split(/\r?\n/)
    .filter((l) => l.trim() !== '')
    .slice(-n);
}
