// The room's state as the service sends it (op 100), the op codes, the game modes and what keeps
// the host from starting: plain data and functions the `room` store and the screens read.

const MAX_SEATS = 30;

// Op codes of the room match. Twin: `Op` in service/src/module/rules.ts (the module cannot import).
export const Op = {
  Settings: 1,
  Slot: 2,
  SlotConfig: 3,
  Ready: 4,
  MapStatus: 5,
  Kick: 6,
  TransferHost: 7,
  Start: 8,
  Chat: 9,
  Sync: 10,
  TakeSlot: 11,
  Leave: 12,
  Spectate: 13,
  RelayLatency: 14,
  Files: 15,
  State: 100,
  ChatMessage: 102,
  StartRejected: 104,
  GameStarted: 105,
  GameEnded: 106,
  Error: 107,
  RoomClosed: 108,
  Kicked: 109,
} as const;

export interface Slot {
  kind: 'human' | 'ai' | 'open' | 'closed';
  user_id?: string;
  country?: number;
  color?: number;
  team?: number;
  start?: number;
  difficulty?: number;
}

export interface Member {
  user_id: string;
  name: string;
  spectator?: boolean;
  connected?: boolean;
  /** The member's game files digest; empty or missing when it reported none. */
  files?: string;
}

export interface ChatEntry {
  at?: number;
  user_id?: string;
  name?: string;
  text?: string;
  system?: string;
}

export interface RoomMap {
  sha256?: string;
  name?: string;
  coop_ais?: number;
  [field: string]: unknown;
}

export interface RoomState {
  seq: number;
  revision: number;
  phase: 'open' | 'connecting' | 'playing' | 'closed' | string;
  game_id?: string;
  name?: string;
  mode?: string;
  game_mode?: number | string;
  game_modes?: (number | string)[];
  locked?: boolean;
  build?: string;
  host_id?: string;
  options?: Record<string, boolean | number>;
  map?: RoomMap;
  slots?: Slot[];
  members?: Member[];
  ready?: Record<string, { revision: number }>;
  map_status?: Record<string, string>;
  chat?: ChatEntry[];
}

export interface GameEndedPayload {
  game_id?: string;
  status?: 'finished' | 'aborted' | string;
  code?: string;
  message?: string;
}

interface GameMode {
  filter: string;
  ai: boolean;
  allies: boolean;
  mustAlly: boolean;
  coop: boolean;
}

const mode = (filter: string, flags: string): GameMode => ({
  filter,
  ai: flags.includes('ai'),
  allies: flags.includes('allies'),
  mustAlly: flags.includes('must'),
  coop: flags.includes('coop'),
});

/** Game modes by id; an unknown id counts as the first. */
export const GAME_MODES: Record<string, GameMode> = {
  1: mode('standard', 'ai allies'),
  2: mode('standard', 'ai'),
  9: mode('teamgame', 'ai allies must'),
  3: mode('cooperative', 'coop'),
  5: mode('megawealth', 'allies'),
  6: mode('duel', 'allies'),
  7: mode('meatgrind', 'allies'),
  8: mode('navalwar', 'allies'),
};

export function gameMode(id: unknown): GameMode {
  return GAME_MODES[String(id)] ?? GAME_MODES[1]!;
}

/**
 * Members whose game files are not the host's, as the service decides it: a digest nobody reported
 * never equals a known one, and members who all report none count as equal.
 */
export function filesDiffer(room: RoomState | null): string[] {
  const members = room?.members ?? [];
  const host = members.find((m) => m.user_id === room?.host_id);
  if (!host) return [];
  return members.filter((m) => (m.files ?? '') !== (host.files ?? '')).map((m) => m.user_id);
}

/** What keeps the host from starting, sorted; empty without a room. */
export function startBlockers(
  room: RoomState | null,
  localBuild: string,
  mapInstalled: boolean,
): string[] {
  if (!room) return [];
  const found = new Set<string>();
  const slots = room.slots ?? [];
  const members = room.members ?? [];
  const stale = (id: string) => room.ready?.[id]?.revision !== room.revision;
  const check = (id: string) => {
    if (!members.find((m) => m.user_id === id)?.connected) found.add('player_disconnected');
    if (id !== room.host_id && stale(id)) found.add('players_not_ready');
  };
  if (room.phase !== 'open') found.add('room_locked');
  const humans = slots.filter((s) => s.kind === 'human');
  for (const s of humans) check(s.user_id ?? '');
  const watchers = members.filter((m) => m.spectator);
  for (const m of watchers) check(m.user_id);
  const m = gameMode(room.game_mode);
  const ais = slots.filter((s) => s.kind === 'ai').length + (m.coop ? (room.map?.coop_ais ?? 0) : 0);
  if (humans.length + ais < 2) found.add('not_enough_players');
  if (watchers.length > 0 && ais > 0) found.add('spectators_with_ai');
  if (humans.length + ais + watchers.length > MAX_SEATS) found.add('too_many_players');
  if (ais > 0 && !m.ai && !m.coop) found.add('mode_no_ai');
  const teams = slots.filter((s) => s.kind === 'human' || s.kind === 'ai').map((s) => s.team ?? -1);
  const hostSeated = humans.some((s) => s.user_id === room.host_id);
  if (!m.allies && teams.some((x) => x !== -1)) found.add('mode_no_teams');
  else if (m.mustAlly && teams.some((x) => x === -1)) found.add('mode_needs_teams');
  else if (hostSeated && teams.length && teams.every((x) => x !== -1 && x === teams[0])) found.add('mode_all_allied');
  if (localBuild !== room.build) found.add('build_mismatch');
  if (filesDiffer(room).length) found.add('files_mismatch');
  if (!mapInstalled) found.add('map_mismatch');
  return [...found].sort();
}
