// The map record the service's map list returns, its tags and the game modes a map allows.
import { GAME_MODES } from '../../services/room';
import { readItem, writeItem } from '../../services/storage';

export interface MapRecord {
  sha256: string;
  name: string;
  players: number;
  width?: number;
  height?: number;
  theater?: string;
  official?: boolean;
  public?: boolean;
  game_modes?: string[];
  byte_length?: number;
  coop_ais?: number;
  coop_players?: number;
  coop_enemies?: number;
  status?: string;
}

export const MAP_TAGS = ['standard', 'teamgame', 'megawealth', 'duel', 'meatgrind', 'navalwar', 'cooperative'] as const;

/** The map's tags in display order; a map without tags is a standard one. */
export function tagsOf(map: Pick<MapRecord, 'game_modes'>): string[] {
  const own = Array.isArray(map.game_modes) && map.game_modes.length ? map.game_modes : ['standard'];
  return MAP_TAGS.filter((tag) => own.includes(tag));
}

const MODE_ORDER = [1, 2, 9, 3, 5, 6, 7, 8];

/** The game modes a room on this map may use, in the room's order; never empty. */
export function allowedModes(map: Pick<MapRecord, 'game_modes' | 'coop_ais'> | null | undefined): number[] {
  if (!map) return [1];
  const own = Array.isArray(map.game_modes) && map.game_modes.length ? map.game_modes : ['standard'];
  const allowed = MODE_ORDER.filter((id) => {
    const mode = GAME_MODES[id]!;
    return own.includes(mode.filter) && (!mode.coop || (map.coop_ais ?? 0) > 0);
  });
  return allowed.length ? allowed : [1];
}

/** A record the service sent is used only with a digest and a name. */
export function asMapRecord(value: unknown): MapRecord | null {
  if (!value || typeof value !== 'object') return null;
  const m = value as Record<string, unknown>;
  if (typeof m.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(m.sha256)) return null;
  return {
    ...(m as Partial<MapRecord>),
    sha256: m.sha256,
    name: typeof m.name === 'string' ? m.name : '',
    players: typeof m.players === 'number' ? m.players : 0,
  };
}

export const LAST_ROOM_KEY = 'kest.lastRoom';
export const ROOM_SPEED_KEY = 'kest.speed.room';

export interface LastRoom {
  mode: string;
  map: string;
}

export function readLastRoom(): LastRoom {
  try {
    const v = JSON.parse(readItem('local', LAST_ROOM_KEY) || '{}') as Partial<LastRoom>;
    return { mode: typeof v.mode === 'string' ? v.mode : '', map: typeof v.map === 'string' ? v.map : '' };
  } catch {
    return { mode: '', map: '' };
  }
}

export function writeLastRoom(last: LastRoom): void {
  writeItem('local', LAST_ROOM_KEY, JSON.stringify({ mode: last.mode, map: last.map }));
}

/** The host's preferred game speed, 0 to 6; 1 when absent or out of range. */
export function readRoomSpeed(): number {
  const text = readItem('local', ROOM_SPEED_KEY);
  const n = /^\d$/.test(text) ? Number(text) : NaN;
  return n >= 0 && n <= 6 ? n : 1;
}

export function writeRoomSpeed(speed: number): void {
  if (Number.isInteger(speed) && speed >= 0 && speed <= 6) writeItem('local', ROOM_SPEED_KEY, String(speed));
}
