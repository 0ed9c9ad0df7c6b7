// What the online stores (room, matchmaking, social) need from the game session and the desktop
// alerts, which live in other stores. The application wires the real ones at start; until then
// games refuse with "not_ready" and alerts only reach the host's attention request.
import { shallowRef } from 'vue';
import { keyError } from './errors';
import { inHost, invoke } from '../desktop/host';
import { logFailure } from '../app/failures';

/** The game session's side (the `game` and `lastGame` stores), by their operation names. */
export interface GameLink {
  /** The engine's build identity; empty while unknown. */
  build(): string;
  /** The game phase: "idle", "spawning", "running", "finished" or "error". Read reactively. */
  phase(): string;
  resources(): { ready: boolean; reason?: string };
  /** Installs the map when missing; answers whether it is valid. */
  ensureMap(sha256: string): Promise<boolean>;
  /** Starts the online game of that id. */
  launch(gameId: string): Promise<void>;
  uploadReplay(gameId: string): Promise<void>;
  /** Records the id as the last online game started. */
  started(gameId: string): void;
  /** The game files digest (64 lower-case hex), empty while unknown. Read reactively. */
  files?(): string;
  /** Asks the host for the digest again (cheap once computed); answers it, empty when unknown. */
  refreshFiles?(): Promise<string>;
}

/** The `attention` store's alerts. */
export interface Attention {
  alert(title: string, body?: string, force?: boolean): void;
  /** Shows the window and asks for critical attention. */
  raise(): void;
}

function notReady(): never {
  throw keyError('not_ready');
}

const absentGame: GameLink = {
  build: () => '',
  phase: () => 'idle',
  resources: () => ({ ready: false, reason: 'not_ready' }),
  ensureMap: async () => notReady(),
  launch: async () => notReady(),
  uploadReplay: async () => notReady(),
  started: () => undefined,
};

function attend(urgent: boolean): void {
  if (inHost()) invoke('kest_attention', { urgent }).catch(logFailure('asking for attention'));
}

const plainAttention: Attention = {
  alert: () => {
    if (typeof document !== 'undefined' && !document.hasFocus()) attend(false);
  },
  raise: () => attend(true),
};

const game = shallowRef<GameLink>(absentGame);
const attention = shallowRef<Attention>(plainAttention);

export function gameLink(): GameLink {
  return game.value;
}

/** The game session is in place (its chunk loads after the first screen); reactive. */
export function gameLinked(): boolean {
  return game.value !== absentGame;
}

export function attentionLink(): Attention {
  return attention.value;
}

/** Puts the game session in place; without an argument the refusing stand-in comes back. */
export function setGameLink(link?: GameLink): void {
  game.value = link ?? absentGame;
}

/** Puts the attention store in place; without an argument the plain host request comes back. */
export function setAttention(link?: Attention): void {
  attention.value = link ?? plainAttention;
}
