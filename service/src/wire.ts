// Shapes and texts that the page reads as they are. Their twins live on the page in
// ui/services/wire.ts: a change here is a change there, in the same commit.

// One entry of the nodes document ("/nodes.json", "/kest/nodes"); the page's `ServiceNode`.
export interface ServiceNode {
  name: string;
  url: string;
  label?: Record<string, string>;
  state?: string;
  region?: string;
}

// A relay of relayed matches ("/kest/nodes"); the page's `Relay`.
export interface Relay {
  id: string;
  gateway: string;
  region: string;
}

// Close reason of a socket replaced by the same user's newer one; the page stops reconnecting
// when it sees it.
export const TAKEOVER_REASON = "server-side session disconnect";

// Close code and reason of a socket whose sign-in was revoked (sign-out, password change,
// sign out everywhere); the page signs out when it sees them.
export const REVOKED_CODE = 4001;
export const REVOKED_REASON = "session revoked";

// ---- Content records: the answers of the map, replay, statistics and leaderboard calls.

// A map as the service describes it ("map.get", "map.list", rooms' `map`); `status` is "ready"
// once the whole file is kept. ("map.get" of the caller's own unfinished upload answers only
// `sha256`, `status` "uploading", `byte_length` and `received`.)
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
  coop_players: number[]; // countries a co-op map lets its human players take; [] for any
  coop_enemies: number;
  status?: string;
  has_thumb?: boolean; // "/kest/maps/thumb" has a picture of it
}

// A row of "map.library": the record plus who uploaded it and how much it is played.
// Times are ISO date-time texts; `last_played_at` is "" until a game on it settles.
export interface LibraryMap extends MapRecord {
  mine: boolean;
  uploader: string;
  uploader_id: string;
  created_at: string;
  plays: number;
  unique_players: number;
  last_played_at: string;
}

// "map.library": one page and the number of maps that match.
export interface LibraryPage {
  maps: LibraryMap[];
  total: number;
}

// "map.list": the maps the picker shows.
export interface MapList {
  maps: MapRecord[];
}

// A player of a game in "stats.history": `done` is "left" for one who quit; `result` once settled.
export interface GamePlayer {
  user_id: string;
  name: string;
  spectator: boolean;
  done?: string;
  result?: { outcome: string }; // "win", "loss", "draw"
}

// A game of "stats.history". Times are ISO date-time texts (`finished_at` "" while running);
// `status` "aborted" for a game nobody started; `outcome` "disputed" for contradicting reports;
// `rating_delta` only for the asking player's rated games.
export interface Game {
  game_id: string;
  started_at: string;
  finished_at: string;
  map_name: string;
  map_sha256: string;
  mode: string; // "normal", "custom", "ranked"
  queue?: string; // ranked games: "1v1", "2v2"
  status: string; // "running", "finished", "aborted"
  outcome?: string;
  players: GamePlayer[];
  rating_delta?: number;
  has_replay: boolean;
}

// "stats.history": newest first.
export interface History {
  games: Game[];
}

// A rating of "stats.standings"; `rank` once the player is on the season's board.
export interface Standing {
  queue: string;
  rating: number;
  rank?: number;
  wins: number;
  losses: number;
  games: number;
}

// "stats.standings".
export interface Standings {
  standings: Standing[];
  season: number;
}

// A most played map of "stats.summary".
export interface SummaryMap {
  map_sha256: string;
  map_name: string;
  games: number;
  wins: number;
}

// "stats.summary": totals over the player's settled games; `seconds` is time played.
export interface Summary {
  games: number;
  wins: number;
  losses: number;
  draws: number;
  seconds: number;
  maps: SummaryMap[];
}

// A row of a season's leaderboard.
export interface LeaderboardRecord {
  user_id: string;
  name: string;
  rank: number;
  rating: number;
  games: number;
  wins: number;
  losses: number;
}

// "leaderboard.list" and "/kest/leaderboard": `me` holds the caller's own row when it has one;
// `season` is the current season.
export interface LeaderboardPage {
  records: LeaderboardRecord[];
  me: LeaderboardRecord[];
  season: number;
}

// "map.begin" and "map.chunk": how far the upload is; the record once it is "ready".
export interface MapUpload {
  status: string; // "uploading", "ready"
  received: number;
  map?: LibraryMap;
}
