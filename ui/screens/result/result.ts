// What the result panel derives from a game record of the history.
import type { GameRecord } from '../../game/lastGame';

export interface RecordPlayer {
  user_id?: string;
  name?: string;
  spectator?: boolean;
  done?: string;
  result?: { outcome?: unknown } | null;
}

export type ResultStyle = 'win' | 'loss' | 'other';

export function playersOf(game: GameRecord): RecordPlayer[] {
  return Array.isArray(game.players) ? (game.players as RecordPlayer[]) : [];
}

/** A player's result: not started, watched, left, disputed, else the scored outcome. */
export function resultOf(game: GameRecord, player: RecordPlayer | undefined): string {
  if (game.status === 'aborted') return 'aborted';
  if (player?.spectator) return 'spectated';
  if (player?.done === 'left') return 'left';
  if (game.outcome === 'disputed') return 'disputed';
  const outcome = player?.result?.outcome;
  return typeof outcome === 'string' && outcome ? outcome : 'unknown';
}

export function styleOf(result: string): ResultStyle {
  if (result === 'win') return 'win';
  if (result === 'loss' || result === 'left') return 'loss';
  return 'other';
}

/** "+n" for a change of zero or more, the rounded change otherwise; empty without a change. */
export function ratingText(delta: unknown): string {
  if (typeof delta !== 'number' || !Number.isFinite(delta)) return '';
  const n = Math.round(delta);
  return delta >= 0 ? `+${Math.abs(n)}` : String(n);
}

/** The time from start to finish, "m:ss" or "h:mm:ss"; "—" when either end is missing. */
export function durationText(startedAt: unknown, finishedAt: unknown): string {
  const start = typeof startedAt === 'string' && startedAt ? Date.parse(startedAt) : NaN;
  const end = typeof finishedAt === 'string' && finishedAt ? Date.parse(finishedAt) : NaN;
  if (!Number.isFinite(start) || !Number.isFinite(end)) return '—';
  const total = Math.max(0, Math.floor((end - start) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

/** The panel's first button: search again in the game's queue, back to the room, or to the lobby. */
export function primaryOf(queue: string, canRejoin: boolean): 'again' | 'backToRoom' | 'backToLobby' {
  if (queue) return 'again';
  return canRejoin ? 'backToRoom' : 'backToLobby';
}
