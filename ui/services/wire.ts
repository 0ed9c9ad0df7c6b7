// Shapes and texts the page shares with the game service. Each has a twin in service/src that
// must stay the same, byte for byte where it is text.

/** An entry of a node list. Twin: `ServiceNode` in service/src/wire.ts. */
export interface ServiceNode {
  name: string;
  url: string;
  label?: Record<string, string>;
  state?: string;
  region?: string;
}

/** A relay of the server's node document. Twin: `Relay` in service/src/wire.ts. */
export interface Relay {
  id: string;
  gateway: string;
  region: string;
}

/**
 * The close reason of a socket the service ended because another window or device of the same
 * user took the connection. Twin: `TAKEOVER_REASON` in service/src/wire.ts.
 */
export const TAKEOVER_REASON = 'server-side session disconnect';

/**
 * The close of every socket of a session the service ended (signed out everywhere, password
 * changed, signed out). Twin: `REVOKED_CODE` and `REVOKED_REASON` in service/src/wire.ts.
 */
export const REVOKED_CLOSE_CODE = 4001;
export const REVOKED_REASON = 'session revoked';

/*
 * The content records the service answers (maps, statistics, leaderboards). Each is the twin of
 * the interface of the same name in service/src/wire.ts.
 */

/**
 * A map record ("map.get", "map.list", a room's `map`). `status` is "ready" once the service
 * has the whole file; `has_thumb` says "/kest/maps/thumb" has a picture of it.
 */
export interface MapRecord {
  sha256: string;
  name: string;
  players: number;
  width: number;
  height: number;
  theater: string;
  official: boolean;
  public: boolean;
  game_modes: string[];
  byte_length: number;
  coop_ais: number;
  coop_players: number[];
  coop_enemies: number;
  status?: string;
  has_thumb?: boolean;
}

/** A library map record ("map.library"); times are date-time texts, `last_played_at` may be "". */
export interface LibraryMap extends MapRecord {
  mine: boolean;
  uploader: string;
  uploader_id: string;
  created_at: string;
  plays: number;
  unique_players: number;
  last_played_at: string;
}

/** The answer of "map.library": a page of maps and how many match. */
export interface LibraryPage {
  maps: LibraryMap[];
  total: number;
}

/** The answer of "map.list". */
export interface MapList {
  maps: MapRecord[];
}

/** A player of a game record: `done` is "left" when the player quit; `result` once settled. */
export interface GamePlayer {
  user_id: string;
  name: string;
  spectator: boolean;
  done?: string;
  result?: { outcome: string };
}

/**
 * A game ("stats.history"): times are date-time texts (`finished_at` "" while running), `status`
 * "aborted" for a game that never started, `outcome` "disputed" when contested, `rating_delta`
 * only for rated games.
 */
export interface Game {
  game_id: string;
  started_at: string;
  finished_at: string;
  map_name: string;
  map_sha256: string;
  mode: string;
  queue?: string;
  status: string;
  outcome?: string;
  players: GamePlayer[];
  rating_delta?: number;
  has_replay: boolean;
}

/** The answer of "stats.history", newest first. */
export interface History {
  games: Game[];
}

/** A standing ("stats.standings"); `rank` once the player is on the season's leaderboard. */
export interface Standing {
  queue: string;
  rating: number;
  rank?: number;
  wins: number;
  losses: number;
  games: number;
}

/** The answer of "stats.standings". */
export interface Standings {
  standings: Standing[];
  season: number;
}

/** A most played map of a summary. */
export interface SummaryMap {
  map_sha256: string;
  map_name: string;
  games: number;
  wins: number;
}

/** A summary ("stats.summary"): `seconds` is the time played. */
export interface Summary {
  games: number;
  wins: number;
  losses: number;
  draws: number;
  seconds: number;
  maps: SummaryMap[];
}

/** A leaderboard record. */
export interface LeaderboardRecord {
  user_id: string;
  name: string;
  rank: number;
  rating: number;
  games: number;
  wins: number;
  losses: number;
}

/** A leaderboard page ("leaderboard.list", "/kest/leaderboard"): `me` holds the user's own row. */
export interface LeaderboardPage {
  records: LeaderboardRecord[];
  me: LeaderboardRecord[];
  season: number;
}

/** The answer of "map.begin" and "map.chunk": how far the upload is, and the record once ready. */
export interface MapUpload {
  status: string;
  received: number;
  map?: LibraryMap;
}
