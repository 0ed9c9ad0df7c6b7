// The service's game records as the stats, leaderboard and replays screens read them, and the
// formats they share. The shapes are looser than the wire's twins (ui/services/wire.ts): every
// field a screen can do without may be missing from an answer.

/** The section tabs of the own stats screen and the signed-in leaderboard. */
export const STATS_TABS = [
  { route: 'stats', label: 'desk.stats.mine' },
  { route: 'leaderboard', label: 'desk.stats.board' },
] as const;

export interface GamePlayer {
  user_id: string;
  name: string;
  spectator?: boolean;
  done?: string;
  result?: { outcome?: string } | null;
}

export interface GameRecord {
  game_id: string;
  started_at: string;
  finished_at?: string;
  map_name: string;
  map_sha256: string;
  mode: string;
  queue?: string;
  status?: string;
  outcome?: string;
  players: GamePlayer[];
  rating_delta?: number;
  has_replay?: boolean;
}

export interface Standing {
  queue: string;
  rating: number;
  rank?: number;
  wins: number;
  losses: number;
  games: number;
}

export interface MapTally {
  map_sha256: string;
  map_name: string;
  games: number;
  wins: number;
}

export interface Summary {
  games: number;
  wins: number;
  losses: number;
  draws: number;
  seconds: number;
  maps?: MapTally[];
}

export interface BoardRecord {
  user_id: string;
  name: string;
  rank?: number;
  rating: number;
  games: number;
  wins: number;
  losses: number;
}

export interface BoardPage {
  records?: BoardRecord[];
  me?: BoardRecord[];
  season?: number;
}

export type GameResult = 'win' | 'loss' | 'draw' | 'left' | 'aborted' | 'spectated' | 'disputed' | 'unknown';

const OUTCOMES = new Set(['win', 'loss', 'draw']);

/** What a game was for one player; the first rule that applies wins. */
export function resultOf(game: GameRecord, userId: string): GameResult {
  if (game.status === 'aborted') return 'aborted';
  const me = game.players.find((p) => p.user_id === userId);
  if (me?.spectator) return 'spectated';
  if (me?.done === 'left') return 'left';
  if (game.outcome === 'disputed') return 'disputed';
  const outcome = me?.result?.outcome;
  return outcome && OUTCOMES.has(outcome) ? (outcome as GameResult) : 'unknown';
}

/** Milliseconds since 1970 of a date-time text, or NaN. */
export function timeOf(text: string | undefined): number {
  return text ? Date.parse(text) : NaN;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Whole seconds from start to finish as m:ss, or h:mm:ss from one hour on; "—" when unknown. */
export function duration(game: Pick<GameRecord, 'started_at' | 'finished_at'>): string {
  const start = timeOf(game.started_at);
  const end = timeOf(game.finished_at);
  if (!Number.isFinite(start) || !Number.isFinite(end)) return '—';
  const seconds = Math.max(0, Math.floor((end - start) / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** A rating change: "—" when absent, else rounded with "+" in front from zero on. */
export function ratingDelta(delta: number | undefined | null): string {
  if (typeof delta !== 'number' || !Number.isFinite(delta)) return '—';
  const r = Math.round(delta);
  // Math.round(-0.4) is -0, which should read as a plain gain of nothing.
  return r >= 0 ? `+${Math.abs(r)}` : String(r);
}

/** A date-time text in the locale's short date and short time; "—" when unreadable. */
export function shortDateTime(text: string | undefined, locale: string): string {
  const at = timeOf(text);
  if (!Number.isFinite(at)) return '—';
  return new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeStyle: 'short' }).format(at);
}

/** A count with the locale's digit grouping. */
export function grouped(n: number | undefined, locale: string): string {
  return new Intl.NumberFormat(locale).format(n ?? 0);
}

/** Whole minutes of `seconds`, as hours and minutes. */
export function playtime(seconds: number): { h: number; m: number } {
  const minutes = Math.floor(Math.max(0, seconds) / 60);
  return { h: Math.floor(minutes / 60), m: minutes % 60 };
}

export interface Totals {
  games: number;
  wins: number;
  losses: number;
  draws: number;
}

/** The summary's totals, or counted over the loaded games (a game left counts as lost). */
export function totals(summary: Summary | null, games: readonly GameRecord[], userId: string): Totals {
  if (summary) return { games: summary.games, wins: summary.wins, losses: summary.losses, draws: summary.draws };
  const out = { games: games.length, wins: 0, losses: 0, draws: 0 };
  for (const g of games) {
    const r = resultOf(g, userId);
    if (r === 'win') out.wins++;
    else if (r === 'loss' || r === 'left') out.losses++;
    else if (r === 'draw') out.draws++;
  }
  return out;
}

const FORM = new Set<GameResult>(['win', 'loss', 'left', 'draw']);
const FORM_LENGTH = 10;

/** The results of the newest ten scored games, oldest first; `games` come newest first. */
export function recentForm(games: readonly GameRecord[], userId: string): GameResult[] {
  const scored = games.map((g) => resultOf(g, userId)).filter((r) => FORM.has(r));
  return scored.slice(0, FORM_LENGTH).reverse();
}

/** The short mark of a form entry: a game left reads as a loss. */
export function formMark(r: GameResult): 'winShort' | 'lossShort' | 'drawShort' {
  return r === 'win' ? 'winShort' : r === 'draw' ? 'drawShort' : 'lossShort';
}

/** The other players of a game (never the subject). */
export function othersOf(game: GameRecord, userId: string): GamePlayer[] {
  return game.players.filter((p) => p.user_id !== userId);
}

/** The players a game was played against: the other players, not the spectators. */
export function opponentsOf(game: GameRecord, userId: string): GamePlayer[] {
  return othersOf(game, userId).filter((p) => !p.spectator);
}

/** The history cursor: the start of the last game in milliseconds, 0 without games. */
export function cursorAfter(games: readonly GameRecord[]): number {
  const last = games[games.length - 1];
  const at = last ? timeOf(last.started_at) : NaN;
  return Number.isFinite(at) ? at : 0;
}

/** The leaderboard's medal for ranks 1 to 3, else none. */
export function medalOf(rank: number | undefined): 'gold' | 'silver' | 'bronze' | '' {
  if (rank === 1) return 'gold';
  if (rank === 2) return 'silver';
  if (rank === 3) return 'bronze';
  return '';
}

/** Seasons offered, from the latest down to 1 (at least season 1). */
export function seasonsFrom(latest: number): number[] {
  const out: number[] = [];
  for (let s = Math.max(1, Math.floor(latest)); s >= 1; s--) out.push(s);
  return out;
}
