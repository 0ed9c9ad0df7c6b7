// Watching and saving a replay the service keeps, shared by the stats and replays screens.
import { fromBase64Url } from '../../game/bytes';
import { keyError } from '../../services/errors';

export interface ReplayDeps {
  rpc: (id: 'replay.download', payload: { game_id: string }) => Promise<{ data?: unknown }>;
  launchReplay: (digest: string, data: Uint8Array) => Promise<void>;
  save: (name: string, bytes: Uint8Array) => Promise<boolean>;
}

/** Replay bytes are at most a few MiB; anything far past that is not ours. */
const MAX_SAVED = 64 * 1024 * 1024;

async function fetchReplay(deps: ReplayDeps, gameId: string): Promise<Uint8Array> {
  const answer = await deps.rpc('replay.download', { game_id: gameId });
  if (typeof answer.data !== 'string' || answer.data === '') throw keyError('not_found');
  try {
    return fromBase64Url(answer.data);
  } catch {
    throw keyError('invalid_replay');
  }
}

export function isGzip(bytes: Uint8Array): boolean {
  return bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b;
}

/** Unpacks gzip bytes, refusing output past MAX_SAVED. */
export async function gunzip(bytes: Uint8Array): Promise<Uint8Array> {
  const stream = new Blob([bytes as Uint8Array<ArrayBuffer>]).stream().pipeThrough(new DecompressionStream('gzip'));
  const reader = stream.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > MAX_SAVED) {
      await reader.cancel();
      throw keyError('invalid_replay');
    }
    parts.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** Downloads the replay and plays it through the game session with the game's map. */
export async function playReplay(deps: ReplayDeps, game: { game_id: string; map_sha256: string }): Promise<void> {
  const bytes = await fetchReplay(deps, game.game_id);
  await deps.launchReplay(game.map_sha256, bytes);
}

/** What a saved replay's file name is made of; fields a record lacks are left out. */
export interface ReplayNaming {
  game_id: string;
  started_at?: string;
  map_name?: string;
  players?: readonly { name: string; spectator?: boolean }[];
}

// Names come from other players and map uploaders: only letters and digits of any script, "-" and
// "." survive; every other run becomes one "_". Parts are bounded so the name fits every file
// system (255 bytes) with room for a folder's own copy suffix.
const MAP_PART_BYTES = 48;
const NAME_PART_BYTES = 24;
const PLAYERS_PART_BYTES = 80;
const STEM_BYTES = 160;

function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** `text` cut to whole characters within `bytes` UTF-8 bytes. */
function cutTo(text: string, bytes: number): string {
  let out = '';
  let used = 0;
  for (const ch of text) {
    const size = utf8Length(ch);
    if (used + size > bytes) break;
    out += ch;
    used += size;
  }
  return out;
}

function safePart(text: string | undefined, bytes: number): string {
  const safe = (text ?? '')
    .normalize('NFC')
    .replace(/[^\p{L}\p{N}\p{M}.-]+/gu, '_')
    .replace(/^[._-]+|[._-]+$/g, '');
  return cutTo(safe, bytes).replace(/[._-]+$/, '');
}

const two = (n: number) => String(n).padStart(2, '0');

/** The start as local date and time, "2026-03-01_12-05"; empty when unreadable. */
function startPart(text: string | undefined): string {
  const at = text ? new Date(Date.parse(text)) : null;
  if (!at || !Number.isFinite(at.getTime())) return '';
  return `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}_${two(at.getHours())}-${two(at.getMinutes())}`;
}

/**
 * The file name a saved replay is offered under: "kestrel", the start, the map and the players
 * (not the spectators), each made safe and bounded, else the game id; always ending in ".json".
 */
export function replayFileName(game: ReplayNaming): string {
  const players = cutTo(
    (game.players ?? [])
      .filter((p) => !p.spectator)
      .map((p) => safePart(p.name, NAME_PART_BYTES))
      .filter(Boolean)
      .join('-'),
    PLAYERS_PART_BYTES,
  ).replace(/[._-]+$/, '');
  const parts = [startPart(game.started_at), safePart(game.map_name, MAP_PART_BYTES), players].filter(Boolean);
  if (!parts.length) parts.push(safePart(game.game_id, MAP_PART_BYTES) || 'replay');
  return `${cutTo(['kestrel', ...parts].join('_'), STEM_BYTES)}.json`;
}

/** Downloads the replay, unpacked, and offers it to the save dialog; false when cancelled. */
export async function saveReplay(deps: ReplayDeps, game: ReplayNaming): Promise<boolean> {
  const gameId = game.game_id;
  let bytes = await fetchReplay(deps, gameId);
  if (isGzip(bytes)) {
    try {
      bytes = await gunzip(bytes);
    } catch (failure) {
      if (failure instanceof Error && failure.message === 'invalid_replay') throw failure;
      throw keyError('invalid_replay');
    }
  }
  return deps.save(replayFileName(game), bytes);
}
