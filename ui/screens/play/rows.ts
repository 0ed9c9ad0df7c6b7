// What the play screen derives from the lobby's rooms and the own standings.
import { isFull, type RoomEntry } from '../../services/lobby';

export interface Announcement {
  text?: string;
  text_en?: string;
  text_zh?: string;
  level?: string;
  updated_at?: number;
}

export interface Standing {
  queue: string;
  rating?: number;
  rank?: number;
  wins?: number;
  losses?: number;
  games?: number;
}

export const QUEUES = ['1v1', '2v2'] as const;

/** The rating shown and sent for a queue. */
export function ratingOf(standing: Standing | undefined): number {
  return typeof standing?.rating === 'number' && Number.isFinite(standing.rating) ? Math.round(standing.rating) : 1500;
}

export type RoomStateLabel = 'playing' | 'full' | 'waiting';

export function roomState(r: RoomEntry): RoomStateLabel {
  if (r.phase !== 'open') return 'playing';
  return isFull(r) ? 'full' : 'waiting';
}

/** A room of another engine build, once the own build is known. */
export function otherBuild(r: RoomEntry, build: string): boolean {
  return build !== '' && build !== 'unknown' && r.build !== build;
}

/** Ranked rooms never listed; the running version first, each part in the lobby's own order. */
export function listedRooms(visible: readonly RoomEntry[], build: string): RoomEntry[] {
  const rows = visible.filter((r) => r.mode !== 'ranked');
  return [...rows.filter((r) => !otherBuild(r, build)), ...rows.filter((r) => otherBuild(r, build))];
}

/** The room quick join walks into, if any. */
export function quickJoinTarget(rows: readonly RoomEntry[], build: string, current: string): RoomEntry | null {
  return (
    rows.find((r) => !otherBuild(r, build) && r.phase === 'open' && !r.locked && !isFull(r) && r.id !== current) ??
    null
  );
}

/** Minutes and two-digit seconds since a moment. */
export function elapsed(since: number, now: number): string {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
