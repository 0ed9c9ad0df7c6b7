// What the desktop side needs from the game, room, matchmaking and social stores, as getters read
// inside watchers and templates (so they track those stores). The application hands the real stores
// in once at start; until then, and in tests, the defaults say: no game, no room, not searching.
import { shallowReactive } from 'vue';

export type GamePhase = 'idle' | 'spawning' | 'running' | 'finished' | 'error';
export type GameKind = '' | 'room' | 'campaign' | 'lan' | 'replay';

export interface GamePort {
  phase(): GamePhase;
  gameId(): string;
  initialised(): boolean;
  filesReady(): boolean;
  build(): string;
  errorKey(): string;
  errorDetail(): string;
  /** The engine's latest status line. */
  lastStatus(): string;
  kind(): GameKind;
  /** Mission name or scenario of a campaign game; room name and map name of a room game. */
  title(): string;
  mapName(): string;
  /** The last game's result is there to show (the result panel). */
  hasResult(): boolean;
  init(): Promise<void>;
  stop(): Promise<void>;
  reset(): void;
  configure(kind: 'retail' | 'executable'): Promise<void>;
  refreshResources(): Promise<void>;
}

export interface RoomPort {
  inRoom(): boolean;
  /** The room's state has arrived. */
  known(): boolean;
  id(): string;
  name(): string;
  /** Id of the game the service ended (the room's ended-game id). */
  endedGameId(): string;
  closedReason(): string;
  reset(): void;
}

export interface MatchmakingPort {
  /** A ticket is held. */
  searching(): boolean;
  queue(): string;
  /** When the ticket was issued, ms since the epoch. */
  since(): number;
}

export interface SocialPort {
  /** Room invites + incoming friend requests + unread messages. */
  waiting(): number;
}

export interface DesktopPorts {
  game: GamePort;
  room: RoomPort;
  matchmaking: MatchmakingPort;
  social: SocialPort;
}

const none = (): string => '';
const nothing = async (): Promise<void> => undefined;

export function idlePorts(): DesktopPorts {
  return {
    game: {
      phase: () => 'idle',
      gameId: none,
      initialised: () => true,
      filesReady: () => true,
      build: none,
      errorKey: none,
      errorDetail: none,
      lastStatus: none,
      kind: () => '',
      title: none,
      mapName: none,
      hasResult: () => false,
      init: nothing,
      stop: nothing,
      reset: () => undefined,
      configure: nothing,
      refreshResources: nothing,
    },
    room: {
      inRoom: () => false,
      known: () => false,
      id: none,
      name: none,
      endedGameId: none,
      closedReason: none,
      reset: () => undefined,
    },
    matchmaking: { searching: () => false, queue: none, since: () => 0 },
    social: { waiting: () => 0 },
  };
}

export const ports: DesktopPorts = shallowReactive(idlePorts());

/** Plugs real stores in; parts not given keep their defaults. */
export function setPorts(given: { [K in keyof DesktopPorts]?: Partial<DesktopPorts[K]> }): void {
  const base = idlePorts();
  ports.game = { ...base.game, ...given.game };
  ports.room = { ...base.room, ...given.room };
  ports.matchmaking = { ...base.matchmaking, ...given.matchmaking };
  ports.social = { ...base.social, ...given.social };
}
