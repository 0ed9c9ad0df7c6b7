// Ratings, seasons, summaries and leaderboards, all from the games the module settles.
//
// Skill: Weng-Lin's Bayesian rating with the Bradley-Terry model over all team pairs (the
// model behind the openskill packages), written here because the module takes no packages.
// It rates teams of any size from the same formulas and keeps an uncertainty per player, so
// newcomers move fast and settled players slowly. Shown as 1500 + 40 × (mu − 25).

var SKILL_MU = 25;
var SKILL_SIGMA = 25 / 3;
var SKILL_BETA = 25 / 6;
var SKILL_KAPPA = 0.0001;
var SEASON_KEY = "season";
var CONFIG = "config";
var BOARD_MIN_GAMES_DEFAULT = 5;
var QUEUES = ["1v1", "2v2"];

interface Rating {
  rating: number; // shown, rounded
  mu: number;
  sigma: number;
  games: number;
  wins: number;
  losses: number;
  draws: number;
  season: number;
  name?: string;
}

function shownRating(mu: number): number {
  return Math.round(START_RATING + 40 * (mu - SKILL_MU));
}

function freshRating(season: number): Rating {
  return { rating: START_RATING, mu: SKILL_MU, sigma: SKILL_SIGMA, games: 0, wins: 0, losses: 0, draws: 0, season: season };
}

// An older record (the Elo one had only `rating`) keeps its rating as its mean.
function readRating(v: { [key: string]: unknown } | undefined, season: number): Rating {
  if (!v || v.season !== undefined && v.season !== season) return freshRating(season);
  var r = freshRating(season);
  if (typeof v.mu === "number") r.mu = v.mu;
  else if (typeof v.rating === "number") r.mu = SKILL_MU + (v.rating - START_RATING) / 40;
  if (typeof v.sigma === "number" && v.sigma > 0) r.sigma = v.sigma;
  r.rating = shownRating(r.mu);
  var n = function (x: unknown) {
    return typeof x === "number" && x >= 0 ? x : 0;
  };
  r.games = n(v.games);
  r.wins = n(v.wins);
  r.losses = n(v.losses);
  r.draws = n(v.draws);
  return r;
}

// One update of Weng-Lin (Bradley-Terry, full pairing). teams: each a list of {mu, sigma};
// ranks: lower is better, equal is a draw. Answers the new {mu, sigma} in the same shape.
function wengLin(teams: { mu: number; sigma: number }[][], ranks: number[]): { mu: number; sigma: number }[][] {
  var beta2 = SKILL_BETA * SKILL_BETA;
  var mus: number[] = [];
  var vars: number[] = [];
  for (var i = 0; i < teams.length; i++) {
    var m = 0;
    var s = 0;
    for (var j = 0; j < teams[i].length; j++) {
      m += teams[i][j].mu;
      s += teams[i][j].sigma * teams[i][j].sigma;
    }
    mus.push(m);
    vars.push(s);
  }
  var out: { mu: number; sigma: number }[][] = [];
  for (var a = 0; a < teams.length; a++) {
    var omega = 0;
    var delta = 0;
    for (var b = 0; b < teams.length; b++) {
      if (a === b) continue;
      var c = Math.sqrt(vars[a] + vars[b] + 2 * beta2);
      var ea = Math.exp(mus[a] / c);
      var eb = Math.exp(mus[b] / c);
      var p = ea / (ea + eb);
      var score = ranks[a] < ranks[b] ? 1 : ranks[a] === ranks[b] ? 0.5 : 0;
      omega += (vars[a] / c) * (score - p);
      var gamma = Math.sqrt(vars[a]) / c;
      delta += ((gamma * vars[a]) / (c * c)) * p * (1 - p);
    }
    var team: { mu: number; sigma: number }[] = [];
    for (var k = 0; k < teams[a].length; k++) {
      var v = teams[a][k].sigma * teams[a][k].sigma;
      team.push({
        mu: teams[a][k].mu + (v / vars[a]) * omega,
        sigma: Math.sqrt(v * Math.max(1 - (v / vars[a]) * delta, SKILL_KAPPA)),
      });
    }
    out.push(team);
  }
  return out;
}

function seasonConfig(nk: nkruntime.Nakama): { [key: string]: unknown } {
  var found = nk.storageRead([{ collection: CONFIG, key: SEASON_KEY, userId: SYSTEM_USER }]);
  return found.length ? found[0].value : {};
}

function currentSeason(nk: nkruntime.Nakama): number {
  var n = seasonConfig(nk).season;
  return typeof n === "number" && n >= 1 ? n : 1;
}

function boardMinGames(nk: nkruntime.Nakama): number {
  var n = seasonConfig(nk).min_games;
  return typeof n === "number" && n >= 1 ? n : BOARD_MIN_GAMES_DEFAULT;
}

// The operator's settings, read at start: KEST_SEASON moves the season forward (never back),
// KEST_BOARD_MIN_GAMES sets the games a player needs to appear on a leaderboard.
function advanceSeason(nk: nkruntime.Nakama, env: { [key: string]: string }, logger: nkruntime.Logger): void {
  var had = seasonConfig(nk);
  var now = currentSeason(nk);
  var wanted = parseInt((env && env.KEST_SEASON) || "", 10);
  var season = wanted >= 1 && wanted <= 100000 ? Math.max(wanted, now) : now;
  var min = parseInt((env && env.KEST_BOARD_MIN_GAMES) || "", 10);
  if (!(min >= 1 && min <= 1000)) min = BOARD_MIN_GAMES_DEFAULT;
  if (had.season === season && had.min_games === min) return;
  // Every runtime of a Nakama node runs this at start: the season only ever moves forward.
  var written = updateStorage(nk, [{ collection: CONFIG, key: SEASON_KEY, userId: SYSTEM_USER }], function (found) {
    var held = foundObject(found, CONFIG, SEASON_KEY, SYSTEM_USER);
    var at = held && typeof held.value.season === "number" && held.value.season >= 1 ? held.value.season : 1;
    var next = { season: Math.max(season, at), min_games: min };
    var same = held && held.value.season === next.season && held.value.min_games === min;
    return {
      writes: same ? [] : [{ collection: CONFIG, key: SEASON_KEY, userId: SYSTEM_USER, value: next, permissionRead: 2, permissionWrite: 0 }],
      result: same ? null : next,
    };
  });
  if (written) logger.info("season %v, leaderboards from %v games", written.season, min);
}

function boardCollection(queue: string, season: number): string {
  return "board." + queue + "." + season;
}

// A season's board, with ranks (without them Nakama reports rank 0 for a player's own record).
// Creating one that exists changes nothing.
function createBoard(nk: nkruntime.Nakama, queue: string, season: number): void {
  nk.leaderboardCreate(boardCollection(queue, season), true, "descending", "set", null, null, true);
}

// Every queue's board of the current season exists from start, before any rated game.
function createBoards(nk: nkruntime.Nakama): void {
  var season = currentSeason(nk);
  for (var i = 0; i < QUEUES.length; i++) createBoard(nk, QUEUES[i], season);
}


// A player's row on a season's board, written once the rating it shows is stored.
interface BoardWrite {
  queue: string;
  season: number;
  userId: string;
  name: string;
  minGames: number;
}

// Each row from the rating as stored now, so that of two games settled at once for a player
// the board shows the later rating, whichever call gets here last.
function writeBoards(nk: nkruntime.Nakama, rows: BoardWrite[]): void {
  for (var i = 0; i < rows.length; i++) {
    var row = rows[i];
    var found = nk.storageRead([{ collection: RATINGS, key: row.queue, userId: row.userId }]);
    if (!found.length) continue;
    var r = readRating(found[0].value, row.season);
    if (r.games < row.minGames) continue;
    var board = boardCollection(row.queue, row.season);
    createBoard(nk, row.queue, row.season);
    nk.leaderboardRecordWrite(board, row.userId, row.name, r.rating, r.games, { wins: r.wins, losses: r.losses, draws: r.draws });
  }
}

// Rates a settled ranked game: every player's record in "ratings"/queue (written over the
// version read, with the game) and its row on the season's board (added to `boards`). Sides are
// the settled outcomes; a loss and a "left" both lose.
function rate(nk: nkruntime.Nakama, game: GameRecord, all: GamePlayer[], boards: BoardWrite[]): nkruntime.StorageWriteRequest[] {
  var season = currentSeason(nk);
  var keys: nkruntime.StorageReadRequest[] = [];
  for (var i = 0; i < all.length; i++) keys.push({ collection: RATINGS, key: game.queue, userId: all[i].user_id });
  var held: { [userId: string]: Rating } = {};
  var versions: { [userId: string]: string } = {};
  var found = nk.storageRead(keys);
  for (var f = 0; f < found.length; f++) {
    held[found[f].userId] = readRating(found[f].value, season);
    versions[found[f].userId] = found[f].version;
  }
  var sides: { [outcome: string]: GamePlayer[] } = {};
  var order: string[] = [];
  for (var j = 0; j < all.length; j++) {
    if (!held[all[j].user_id]) held[all[j].user_id] = freshRating(season);
    var o = all[j].result ? all[j].result!.outcome : "loss";
    var side = o === "draw" ? "draw" : teamOf(game, all[j]);
    if (!sides[side]) {
      sides[side] = [];
      order.push(side);
    }
    sides[side].push(all[j]);
  }
  var teams: { mu: number; sigma: number }[][] = [];
  var ranks: number[] = [];
  for (var s = 0; s < order.length; s++) {
    var members = sides[order[s]];
    var list: { mu: number; sigma: number }[] = [];
    for (var m = 0; m < members.length; m++) list.push({ mu: held[members[m].user_id].mu, sigma: held[members[m].user_id].sigma });
    teams.push(list);
    var outcome = members[0].result ? members[0].result!.outcome : "loss";
    ranks.push(outcome === "win" ? 0 : outcome === "draw" ? 1 : 2);
  }
  // A draw is one side of its own at the same rank for everyone in it.
  if (order.length === 1 && order[0] === "draw") {
    teams = [];
    ranks = [];
    for (var d = 0; d < sides.draw.length; d++) {
      var r0 = held[sides.draw[d].user_id];
      teams.push([{ mu: r0.mu, sigma: r0.sigma }]);
      ranks.push(0);
    }
    var split: GamePlayer[][] = [];
    for (var e = 0; e < sides.draw.length; e++) split.push([sides.draw[e]]);
    return applyRatings(nk, game, split, wengLin(teams, ranks), held, versions, season, boards);
  }
  var grouped: GamePlayer[][] = [];
  for (var g = 0; g < order.length; g++) grouped.push(sides[order[g]]);
  return applyRatings(nk, game, grouped, teams.length > 1 ? wengLin(teams, ranks) : teams, held, versions, season, boards);
}

function applyRatings(
  nk: nkruntime.Nakama,
  game: GameRecord,
  groups: GamePlayer[][],
  next: { mu: number; sigma: number }[][],
  held: { [userId: string]: Rating },
  versions: { [userId: string]: string },
  season: number,
  boards: BoardWrite[],
): nkruntime.StorageWriteRequest[] {
  var out: nkruntime.StorageWriteRequest[] = [];
  var minGames = boardMinGames(nk);
  for (var t = 0; t < groups.length; t++) {
    for (var k = 0; k < groups[t].length; k++) {
      var p = groups[t][k];
      var r = held[p.user_id];
      var before = r.rating;
      r.mu = next[t][k].mu;
      r.sigma = next[t][k].sigma;
      r.rating = shownRating(r.mu);
      p.rating_delta = r.rating - before;
      var outcome = p.result ? p.result.outcome : "loss";
      r.games++;
      if (outcome === "win") r.wins++;
      else if (outcome === "draw") r.draws++;
      else r.losses++;
      r.name = p.name;
      out.push({
        collection: RATINGS,
        key: game.queue,
        userId: p.user_id,
        value: r,
        permissionRead: 2,
        permissionWrite: 0,
        version: versions[p.user_id] || "*",
      });
      if (r.games >= minGames) boards.push({ queue: game.queue, season: season, userId: p.user_id, name: p.name, minGames: minGames });
    }
  }
  return out;
}

interface BoardRow {
  user_id: string;
  name: string;
  rating: number;
  games: number;
  wins: number;
  losses: number;
  rank?: number;
}

function boardRow(r: nkruntime.LeaderboardRecord): BoardRow {
  var m = r.metadata || {};
  return {
    user_id: r.ownerId,
    name: r.username,
    rank: r.rank,
    rating: r.score,
    games: r.subscore,
    wins: typeof m.wins === "number" ? m.wins : 0,
    losses: typeof m.losses === "number" ? m.losses : 0,
  };
}

// Nakama makes a board on its first record and fails listing one it does not have: a season
// nobody finished a ranked game in has an empty board.
function listBoard(nk: nkruntime.Nakama, id: string, owners: string[] | null, limit: number, cursor: string) {
  try {
    return nk.leaderboardRecordsList(id, owners, limit, cursor);
  } catch (e) {
    if (String((e as { message?: unknown }).message || e).indexOf("leaderboard not found") >= 0) return { records: [], ownerRecords: [] };
    throw e;
  }
}

// A page of a season's board from its offset: Nakama's cursors are walked up to it.
function boardPage(nk: nkruntime.Nakama, id: string, offset: number, limit: number, owner: string): { records: BoardRow[]; me: BoardRow[] } {
  var cursor = "";
  for (var skipped = 0; skipped < offset; ) {
    var skip: { records?: nkruntime.LeaderboardRecord[]; nextCursor?: string } = listBoard(nk, id, null, Math.min(100, offset - skipped), cursor);
    skipped += (skip.records || []).length;
    if (!skip.nextCursor) return { records: [], me: owner ? boardMe(nk, id, owner) : [] };
    cursor = skip.nextCursor;
  }
  var page: { records?: nkruntime.LeaderboardRecord[]; ownerRecords?: nkruntime.LeaderboardRecord[] } = listBoard(nk, id, owner ? [owner] : null, limit, cursor);
  var records: BoardRow[] = [];
  for (var i = 0; i < (page.records || []).length; i++) records.push(boardRow(page.records![i]));
  var me: BoardRow[] = [];
  for (var k = 0; k < (page.ownerRecords || []).length; k++) me.push(boardRow(page.ownerRecords![k]));
  return { records: records, me: me };
}

function boardMe(nk: nkruntime.Nakama, id: string, owner: string): BoardRow[] {
  var page: { ownerRecords?: nkruntime.LeaderboardRecord[] } = listBoard(nk, id, [owner], 1, "");
  var me: BoardRow[] = [];
  for (var k = 0; k < (page.ownerRecords || []).length; k++) me.push(boardRow(page.ownerRecords![k]));
  return me;
}

function rpcLeaderboardList(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (QUEUES.indexOf(p.queue as string) < 0) refuse("invalid_request");
  var season = p.season === undefined ? 0 : p.season;
  var offset = p.offset === undefined ? 0 : p.offset;
  var limit = p.limit === undefined ? 50 : p.limit;
  if (!isInt(season, 0, 100000) || !isInt(offset, 0, 1000000) || !isInt(limit, 1, 100)) refuse("invalid_request");
  var now = currentSeason(nk);
  if ((season as number) > now) refuse("invalid_request");
  var chosen = (season as number) || now;
  var page = boardPage(nk, boardCollection(p.queue as string, chosen), offset as number, limit as number, ctx.userId || "");
  return JSON.stringify({ records: page.records, me: page.me, season: now });
}

function rpcStatsStandings(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var userId = statsSubject(ctx, p);
  var season = currentSeason(nk);
  var found = nk.storageRead([
    { collection: RATINGS, key: "1v1", userId: userId },
    { collection: RATINGS, key: "2v2", userId: userId },
  ]);
  var standings: { [key: string]: unknown }[] = [];
  for (var i = 0; i < found.length; i++) {
    var r = readRating(found[i].value, season);
    if (!r.games) continue;
    var me = boardMe(nk, boardCollection(found[i].key, season), userId);
    var rank = me.length ? (me[0].rank as number) : 0;
    var entry: { [key: string]: unknown } = { queue: found[i].key, rating: r.rating, wins: r.wins, losses: r.losses, games: r.games };
    if (rank) entry.rank = rank;
    standings.push(entry);
  }
  standings.sort(function (a, b) {
    return QUEUES.indexOf(a.queue as string) - QUEUES.indexOf(b.queue as string);
  });
  return JSON.stringify({ standings: standings, season: season });
}

function statsSubject(ctx: nkruntime.Context, p: { [key: string]: unknown }): string {
  var userId = p.user_id === undefined || p.user_id === "" ? ctx.userId : p.user_id;
  if (typeof userId !== "string" || !/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(userId)) return refuse("invalid_request");
  return userId;
}

// Totals over the player's settled games: a quitter's game is a loss, a watched one counts not.
function rpcStatsSummary(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var userId = statsSubject(ctx, p);
  var sum = { games: 0, wins: 0, losses: 0, draws: 0, seconds: 0 };
  var maps: { [sha: string]: { map_sha256: string; map_name: string; games: number; wins: number } } = {};
  var cursor = "";
  for (var pages = 0; pages < 100; pages++) {
    var page = nk.storageList(userId, HISTORY, 100, cursor);
    var objects = page.objects || [];
    for (var i = 0; i < objects.length; i++) {
      var game = readGame(nk, objects[i].value.game_id);
      if (!game || game.status !== "finished") continue;
      var me = playerIn(game, userId);
      if (!me || me.spectator) continue;
      var outcome = me.done === "left" ? "loss" : me.result ? me.result.outcome : "";
      if (game.outcome === "disputed") outcome = "";
      sum.games++;
      if (outcome === "win") sum.wins++;
      else if (outcome === "loss") sum.losses++;
      else if (outcome === "draw") sum.draws++;
      if (game.finished_at > game.started_at) sum.seconds += Math.round((game.finished_at - game.started_at) / 1000);
      var m = maps[game.map_sha256] || (maps[game.map_sha256] = { map_sha256: game.map_sha256, map_name: game.map_name, games: 0, wins: 0 });
      m.games++;
      if (outcome === "win") m.wins++;
    }
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  var top: { map_sha256: string; map_name: string; games: number; wins: number }[] = [];
  for (var sha in maps) if (Object.prototype.hasOwnProperty.call(maps, sha)) top.push(maps[sha]);
  top.sort(function (a, b) {
    return b.games - a.games || b.wins - a.wins || (a.map_name < b.map_name ? -1 : 1);
  });
  return JSON.stringify({ games: sum.games, wins: sum.wins, losses: sum.losses, draws: sum.draws, seconds: sum.seconds, maps: top.slice(0, 5) });
}
