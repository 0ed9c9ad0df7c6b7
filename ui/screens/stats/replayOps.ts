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

/** The file name a saved replay is offered under. */
export function replayFileName(gameId: string): string {
  return `kestrel-${gameId}.json`;
}

/** Downloads the replay, unpacked, and offers it to the save dialog; false when cancelled. */
export async function saveReplay(deps: ReplayDeps, gameId: string): Promise<boolean> {
  let bytes = await fetchReplay(deps, gameId);
  if (isGzip(bytes)) {
    try {
      bytes = await gunzip(bytes);
    } catch (failure) {
      if (failure instanceof Error && failure.message === 'invalid_replay') throw failure;
      throw keyError('invalid_replay');
    }
  }
  return deps.save(replayFileName(gameId), bytes);
}
