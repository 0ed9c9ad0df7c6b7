// Map and replay moves between the host's stores and the service.
import { keyError } from '../services/errors';
import type { RpcId, RpcPayloads } from '../services/rpc';
import type { EngineAdapter } from './adapter';
import { concatBytes, fromBase64Url, sha256Hex, toBase64Url } from './bytes';
import { readMapInfo } from './mapInfo';

export const MAP_LIMIT = 8388608;
export const CHUNK = 1048576;
export const REPLAY_LIMIT = 2097152;
const REPLAY_RETRIES = 12;
const REPLAY_WAIT_MS = 2500;

export type Rpc = <T = Record<string, unknown>, I extends RpcId = RpcId>(
  id: I,
  payload: RpcPayloads[I],
) => Promise<T>;

export interface TransferDeps {
  adapter: EngineAdapter;
  rpc: Rpc;
  /** Streams a path of the service; `progress` gets the running byte count. */
  download: (path: string, progress: (got: number) => void) => Promise<Uint8Array>;
}

interface MapRecord {
  byte_length?: number;
}

async function ticketBytes(deps: TransferDeps, sha256: string, expected: number, progress: (f: number) => void) {
  try {
    const ticket = await deps.rpc<{ url?: string }>('map.ticket', { sha256 });
    if (!ticket.url) return null;
    return await deps.download(ticket.url, (got) => progress(Math.min(0.99, got / expected)));
  } catch {
    return null;
  }
}

async function chunkBytes(deps: TransferDeps, sha256: string, expected: number, progress: (f: number) => void) {
  const parts: Uint8Array[] = [];
  let offset = 0;
  for (;;) {
    const answer = await deps.rpc<{ data?: string; complete?: boolean }>('map.download', {
      sha256,
      offset,
      length: CHUNK,
    });
    const part = fromBase64Url(answer.data ?? '');
    if (part.length === 0) return null;
    parts.push(part);
    offset += part.length;
    if (offset > MAP_LIMIT) return null;
    progress(Math.min(0.99, offset / expected));
    if (answer.complete) break;
  }
  return concatBytes(parts);
}

/**
 * Makes the map present in the host's store: a ticket download first, 1 MiB chunks when that
 * fails or comes back short; the digest is checked before the host writes anything.
 */
export async function ensureMap(
  deps: TransferDeps,
  sha256: string,
  progress: (f: number | null) => void,
): Promise<boolean> {
  if (await deps.adapter.hasMap(sha256)) return true;
  progress(0);
  try {
    const record = await deps.rpc<MapRecord>('map.get', { sha256 });
    const declared = record.byte_length ?? 0;
    const expected = declared > 0 ? declared : MAP_LIMIT;
    let data = await ticketBytes(deps, sha256, expected, progress);
    if (!data || data.length !== expected) {
      data = await chunkBytes(deps, sha256, expected, progress);
      // Without a declared size the chunks' own end is trusted.
      if (data && data.length !== expected && expected !== MAP_LIMIT) data = null;
    }
    if (!data || (await sha256Hex(data)) !== sha256) return false;
    await deps.adapter.installMap(sha256, data);
    return true;
  } finally {
    progress(null);
  }
}

export interface MapFile {
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** Sends a map to the service (resuming where it stopped) and installs it here. */
export async function uploadMap(
  deps: TransferDeps,
  file: MapFile,
  progress: (f: number) => void = () => undefined,
): Promise<Record<string, unknown>> {
  if (file.size > MAP_LIMIT) throw keyError('map_too_large');
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (!readMapInfo(bytes)) throw keyError('invalid_map');
  const sha256 = await sha256Hex(bytes);
  const size = bytes.length;
  let answer = await deps.rpc<{ received?: number; status?: string }>('map.begin', {
    sha256,
    byte_length: size,
  });
  let offset = Math.max(0, answer.received ?? 0);
  progress(Math.min(1, offset / size));
  while (answer.status !== 'ready' && offset < size) {
    const data = toBase64Url(bytes.subarray(offset, offset + CHUNK));
    answer = await deps.rpc('map.chunk', { sha256, offset, data });
    progress(Math.min(1, (offset + CHUNK) / size));
    offset += CHUNK;
  }
  await deps.adapter.installMap(sha256, bytes);
  return answer;
}

/** Replay uploads: each game id once, never twice at once; failures are only logged. */
export function replayUploader(deps: Pick<TransferDeps, 'adapter' | 'rpc'>, wait = REPLAY_WAIT_MS) {
  const uploaded = new Set<string>();
  const uploading = new Set<string>();
  const skipped = new Set<string>();
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

  async function upload(gameId: string): Promise<void> {
    if (uploaded.has(gameId) || uploading.has(gameId) || skipped.has(gameId)) return;
    uploading.add(gameId);
    try {
      // The host keeps the replay just before it reports the exit; a slow disk may lag.
      let data = await deps.adapter.readReplay(gameId);
      for (let i = 0; data === null && i < REPLAY_RETRIES; i++) {
        await sleep(wait);
        data = await deps.adapter.readReplay(gameId);
      }
      if (data === null || data.length > REPLAY_LIMIT) {
        console.warn('replay not uploaded', gameId, data === null ? 'missing' : `${data.length} bytes`);
        return;
      }
      await deps.rpc('replay.upload', { game_id: gameId, data: toBase64Url(data) });
      uploaded.add(gameId);
    } catch (failure) {
      console.warn('replay upload failed', gameId, failure);
    } finally {
      uploading.delete(gameId);
    }
  }

  return {
    upload,
    /** Games played through a relay without the service have nothing to upload to. */
    skip: (gameId: string) => void skipped.add(gameId),
  };
}
