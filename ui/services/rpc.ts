// The product's remote procedures, called over HTTP with a fresh session.
import type { Client, Session } from '@heroiclabs/nakama-js';
import { errorKey, keyError } from './errors';

type Obj = Record<string, unknown>;

/** Every remote procedure with the payload it is sent (fields in the order sent). */
export interface RpcPayloads {
  'room.create': {
    name: string;
    mode: string;
    game_mode: number;
    password: string;
    map_sha256: string;
    capacity: number;
    build: string;
  };
  'room.invite': { user_id: string; room_id: string };
  'lobby.presence': { user_ids: string[] };
  'lobby.rooms': { build: string; mode: string; state: string; map: string; limit: number };
  'game.spawn': { game_id: string; offline: true };
  'game.active': Record<string, never>;
  'game.rejoin': { game_id: string; build: string; takeover: boolean };
  'game.abandon': { game_id: string };
  'game.cancel': { game_id: string };
  'map.begin': { sha256: string; byte_length: number };
  'map.chunk': { sha256: string; offset: number; data: string };
  'map.get': { sha256: string };
  'map.ticket': { sha256: string };
  'map.download': { sha256: string; offset: number; length: number };
  'map.list': { search: string; mode: string; offset: number; limit: number };
  'map.library': {
    scope: string;
    search: string;
    mode: string;
    sort: string;
    offset: number;
    limit: number;
  };
  'stats.history': { user_id: string; before: number; limit: number };
  'stats.summary': { user_id: string };
  'stats.standings': { user_id: string };
  'leaderboard.list': { queue: string; season: number; offset: number; limit: number };
  'replay.upload': { game_id: string; data: string };
  'replay.download': { game_id: string };
  'account.change_password': { current: string; password: string };
  'account.logout_all': Record<string, never>;
}

export type RpcId = keyof RpcPayloads;

/** Calls a remote procedure and answers its parsed result. */
export async function callRpc<T = Obj>(
  client: Client,
  session: Session,
  id: RpcId,
  payload: RpcPayloads[RpcId],
): Promise<T> {
  const res = await client.rpc(session, id, payload as object);
  return (res.payload ?? {}) as T;
}

const RETRIED = new Set(['network_error', 'request_failed', 'service_unavailable', 'rate_limited']);

/** Runs `operation`, retrying passing failures after each delay; fails with the error key. */
export async function withRetry<T>(
  operation: () => Promise<T>,
  delays: readonly number[] = [1000, 3000],
): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await operation();
    } catch (failure) {
      const key = await errorKey(failure);
      const delay = delays[attempt];
      if (!RETRIED.has(key) || delay === undefined) throw keyError(key);
      await new Promise((resolve) => setTimeout(resolve, delay));
    }
  }
}
