// Games: the record a start writes, the spawn texts "game.*" hands out, the relay's finish
// reports and their settlement into results and ratings.

var GAMES = "games";
var ACTIVE = "active_game"; // per player: the game it is in, while that game runs
var HISTORY = "history"; // per player: one index entry per game, keyed to sort by start
var RATINGS = "ratings"; // per player: one object per queue
var SCENARIO = "spawnmap.map";
var SILENCE_MS = 600000; // a running game waits this long for a silent player (KEST_GAME_SILENCE_MS)
var SIGN_WRITE_MS = 30000; // a player's signs of life reach the record at most this often
var START_RATING = 1500;

interface GamePlayer {
  user_id: string;
  name: string;
  spectator: boolean;
  slot: number;
  secret: string;
  report?: string; // "won", "lost", "draw", "quit", "disconnected", "none", "cancel"
  requests?: string[];
  seen: number; // last sign of the player's engine: spawn, rejoin, relay
  present?: number; // last time the room saw the player's socket in it
  done?: string; // "left" for a player who quit
  result?: { outcome: string };
  rating_delta?: number;
}

interface GameRecord {
  game_id: string;
  room_id: string;
  node: string;
  build: string;
  started_at: number;
  finished_at: number;
  status: string; // "running", "finished", "aborted"
  outcome: string; // "" or "disputed"
  mode: string;
  queue: string;
  map_name: string;
  map_sha256: string;
  game_mode: number;
  options: Options;
  slots: Slot[];
  players: GamePlayer[];
  seed: number;
  replays?: string[]; // players whose replay is kept, first upload first
  silence_ms?: number; // the silence window the game started with
}

function silenceMs(game: GameRecord): number {
  return game.silence_ms && game.silence_ms > 0 ? game.silence_ms : SILENCE_MS;
}

// How often a player's signs of life are written into the record: often enough that a reader
// of the record never mistakes a live player for a silent one, rarely enough that a game costs
// a few writes a minute whatever its players send.
function signWriteMs(game: GameRecord): number {
  return Math.min(SIGN_WRITE_MS, Math.floor(silenceMs(game) / 4));
}

// The player's last sign of life: its engine, or its socket in the room.
function lastSign(p: GamePlayer): number {
  return Math.max(p.seen, p.present || 0);
}

function isGameId(gameId: unknown): boolean {
  return typeof gameId === "string" && /^[0-9a-f-]{36}$/.test(gameId);
}

function readGame(nk: nkruntime.Nakama, gameId: string): GameRecord | null {
  if (!isGameId(gameId)) return null;
  var found = nk.storageRead([{ collection: GAMES, key: gameId, userId: SYSTEM_USER }]);
  return found.length ? (found[0].value as GameRecord) : null;
}

function gameWrite(game: GameRecord, version: string): nkruntime.StorageWriteRequest {
  var w: nkruntime.StorageWriteRequest = { collection: GAMES, key: game.game_id, userId: SYSTEM_USER, value: game, permissionRead: 0, permissionWrite: 0 };
  if (version) w.version = version;
  return w;
}

interface GameUpdate {
  game: GameRecord;
  settled: boolean; // this call settled the game
}

// Changes a game record where other calls may change it too (reports, keep-alives, spawns,
// replays, the room's checks): `change` edits a fresh read on every try and answers whether to
// write it back, or refuses by throwing. A running game that the change leaves with every
// player done is settled in the same write, with its history and ratings.
function updateGame(nk: nkruntime.Nakama, gameId: unknown, change: (game: GameRecord, now: number) => boolean): GameUpdate | null {
  if (!isGameId(gameId)) return null;
  for (var attempt = 1; ; attempt++) {
    var found = nk.storageRead([{ collection: GAMES, key: gameId as string, userId: SYSTEM_USER }]);
    if (!found.length) return null;
    var game = found[0].value as GameRecord;
    var now = Date.now();
    if (!change(game, now)) return { game: game, settled: false };
    var settling = settleDue(game, now);
    var boards: BoardWrite[] = [];
    var writes = [gameWrite(game, found[0].version)];
    if (settling) writes = writes.concat(settlementWrites(nk, game, now, boards));
    if (!writeOnce(nk, writes, attempt)) continue;
    if (settling) afterSettled(nk, game, now, boards);
    return { game: game, settled: settling };
  }
}

// Random choices the engine would otherwise make differently on each machine.
function resolveSlots(slots: Slot[], seed: number): Slot[] {
  var next = seed;
  var rand = function (n: number) {
    next = (next * 1103515245 + 12345) % 2147483648;
    return next % n;
  };
  var out: Slot[] = [];
  var used: number[] = [];
  for (var i = 0; i < slots.length; i++) if (slots[i].color >= 0) used.push(slots[i].color);
  for (var j = 0; j < slots.length; j++) {
    var s = slots[j];
    var copy: Slot = { kind: s.kind, country: s.country, color: s.color, team: s.team, start: s.start };
    if (s.user_id) copy.user_id = s.user_id;
    if (s.difficulty !== undefined) copy.difficulty = s.difficulty;
    if (s.kind === "human" || s.kind === "ai") {
      if (copy.country < 0) copy.country = rand(9);
      if (copy.color < 0) {
        for (var c = 0; c < 8; c++) {
          if (used.indexOf(c) < 0) {
            copy.color = c;
            used.push(c);
            break;
          }
        }
      }
    }
    out.push(copy);
  }
  return out;
}

function createGame(nk: nkruntime.Nakama, room: Room, at: number, node: string, silence: number): GameRecord {
  var seed = Math.floor(Math.random() * 2147483647);
  var players: GamePlayer[] = [];
  for (var i = 0; i < room.members.length; i++) {
    var m = room.members[i];
    players.push({
      user_id: m.user_id,
      name: m.name,
      spectator: m.spectator,
      slot: slotOf(room, m.user_id),
      secret: nk.uuidv4(),
      seen: at,
    });
  }
  var game: GameRecord = {
    game_id: room.game_id,
    room_id: room.id,
    node: node,
    build: room.build,
    started_at: at,
    finished_at: 0,
    status: "running",
    outcome: "",
    mode: room.mode,
    queue: room.queue,
    map_name: room.map.name,
    map_sha256: room.map.sha256,
    game_mode: room.game_mode,
    options: room.options,
    slots: resolveSlots(room.slots, seed),
    players: players,
    seed: seed,
    silence_ms: silence,
  };
  var active: nkruntime.StorageWriteRequest[] = [];
  for (var p = 0; p < players.length; p++) {
    active.push({
      collection: ACTIVE,
      key: "game",
      userId: players[p].user_id,
      value: { game_id: game.game_id },
      permissionRead: 1,
      permissionWrite: 0,
    });
  }
  nk.storageWrite([gameWrite(game, "*")].concat(active));
  return game;
}

function playerIn(game: GameRecord, userId: string): GamePlayer | null {
  for (var i = 0; i < game.players.length; i++) if (game.players[i].user_id === userId) return game.players[i];
  return null;
}

var yesNo = function (v: unknown) {
  return v ? "Yes" : "No";
};

// The engine's start-up file for one player of the game, in the engine's INI form.
function spawnText(game: GameRecord, userId: string, serviceUrl: string): string {
  var me = playerIn(game, userId)!;
  var o = game.options;
  var lines: string[] = [];
  var mySlot = me.slot >= 0 ? game.slots[me.slot] : null;
  var humans: GamePlayer[] = [];
  for (var i = 0; i < game.players.length; i++) if (!game.players[i].spectator && game.players[i].slot >= 0) humans.push(game.players[i]);
  var ais: Slot[] = [];
  for (var a = 0; a < game.slots.length; a++) if (game.slots[a].kind === "ai") ais.push(game.slots[a]);
  lines.push("[Settings]");
  lines.push("Name=" + iniValue(me.name));
  lines.push("Scenario=" + SCENARIO);
  lines.push("UIMapName=" + iniValue(game.map_name));
  lines.push("GameID=" + game.game_id);
  lines.push("GameMode=" + game.game_mode);
  lines.push("Seed=" + game.seed);
  lines.push("IsSpectator=" + yesNo(me.spectator));
  lines.push("Side=" + (mySlot ? mySlot.country : -1));
  lines.push("Color=" + (mySlot ? mySlot.color : -1));
  lines.push("PlayerCount=" + humans.length);
  lines.push("AIPlayers=" + ais.length);
  lines.push("GameSpeed=" + o.game_speed);
  lines.push("Credits=" + o.credits);
  lines.push("UnitCount=" + o.unit_count);
  lines.push("TechLevel=" + o.tech_level);
  lines.push("ShortGame=" + yesNo(o.short_game));
  lines.push("Bases=" + yesNo(o.bases));
  lines.push("BridgeDestroy=" + yesNo(o.bridge_destroy));
  lines.push("Superweapons=" + yesNo(o.superweapons));
  lines.push("BuildOffAlly=" + yesNo(o.build_off_ally));
  lines.push("Crates=" + yesNo(o.crates));
  lines.push("MCVRedeploy=" + yesNo(o.mcv_redeploy));
  lines.push("FogOfWar=" + yesNo(o.fog_of_war));
  lines.push("MultiEngineer=" + yesNo(o.multi_engineer));
  lines.push("HarvesterTruce=" + yesNo(o.harvester_truce));
  lines.push("AlliesAllowed=" + yesNo(o.allies_allowed));
  lines.push("CoopDifficulty=" + o.coop_difficulty);
  // Every seat in slot order: Multi1 is the first slot that plays.
  var n = 0;
  var countries: string[] = [];
  var colors: string[] = [];
  var starts: string[] = [];
  var teams: string[] = [];
  var others: string[] = [];
  var handicaps: string[] = [];
  for (var s = 0; s < game.slots.length; s++) {
    var slot = game.slots[s];
    if (slot.kind !== "human" && slot.kind !== "ai") continue;
    n++;
    countries.push("Multi" + n + "=" + slot.country);
    colors.push("Multi" + n + "=" + slot.color);
    starts.push("Multi" + n + "=" + (slot.start >= 0 ? slot.start : -1));
    if (slot.team >= 0) teams.push("Multi" + n + "=" + slot.team);
    if (slot.kind === "ai") handicaps.push("Multi" + n + "=" + (slot.difficulty === undefined ? 1 : slot.difficulty));
    if (slot.kind === "human" && slot.user_id !== userId) {
      var other = playerIn(game, slot.user_id || "");
      others.push("[Other" + (others.length / 5 + 1) + "]");
      others.push("Name=" + iniValue(other ? other.name : ""));
      others.push("Side=" + slot.country);
      others.push("Color=" + slot.color);
      others.push("Multi=" + n);
    }
  }
  if (me.slot >= 0) lines.push("Multi=" + multiIndex(game, me.slot));
  lines.push("");
  lines = lines.concat(others);
  lines.push("[HouseCountries]");
  lines = lines.concat(countries);
  lines.push("[HouseColors]");
  lines = lines.concat(colors);
  lines.push("[SpawnLocations]");
  lines = lines.concat(starts);
  lines.push("[HouseTeams]");
  lines = lines.concat(teams);
  lines.push("[HouseHandicaps]");
  lines = lines.concat(handicaps);
  lines.push("[Relay]");
  lines.push("ServiceUrl=" + serviceUrl);
  lines.push("Token=" + relayToken(game, me));
  lines.push("MatchId=" + game.game_id);
  return lines.join("\n") + "\n";
}

function multiIndex(game: GameRecord, slotIndex: number): number {
  var n = 0;
  for (var s = 0; s <= slotIndex; s++) if (game.slots[s].kind === "human" || game.slots[s].kind === "ai") n++;
  return n;
}

// Values stay on their line: no line breaks, no brackets that could open a section.
function iniValue(text: string): string {
  return String(text).replace(/[\r\n[\]]/g, " ");
}

function relayToken(game: GameRecord, p: GamePlayer): string {
  return game.game_id + "." + p.secret;
}

// ---- settlement

interface Settlement {
  status: string;
  outcome: string;
  results: { [userId: string]: { outcome: string; left: boolean } };
}

var LEFT_REPORTS = ["quit", "disconnected", "none"];

// Turns the players' reports into results. `reports` maps each playing user to its report
// ("" when it sent none); `teams` maps each to its side (its team, or its own id).
function settleReports(reports: { [userId: string]: string }, teams: { [userId: string]: string }): Settlement {
  var results: { [userId: string]: { outcome: string; left: boolean } } = {};
  var users: string[] = [];
  for (var u in reports) if (Object.prototype.hasOwnProperty.call(reports, u)) users.push(u);
  var started = false;
  for (var i = 0; i < users.length; i++) if (reports[users[i]] !== "" && reports[users[i]] !== "cancel") started = true;
  if (!started) return { status: "aborted", outcome: "", results: {} };
  var winners: { [team: string]: boolean } = {};
  var losers: { [team: string]: boolean } = {};
  var draws = 0;
  var claims = 0;
  for (var j = 0; j < users.length; j++) {
    var r = reports[users[j]];
    if (r === "won") winners[teams[users[j]]] = true;
    else if (r === "lost") losers[teams[users[j]]] = true;
    else if (r === "draw") draws++;
    else continue;
    claims++;
  }
  var winnerTeams: string[] = [];
  for (var w in winners) if (Object.prototype.hasOwnProperty.call(winners, w)) winnerTeams.push(w);
  var disputed =
    winnerTeams.length > 1 ||
    (winnerTeams.length === 1 && losers[winnerTeams[0]] === true) ||
    (draws > 0 && draws !== claims);
  for (var k = 0; k < users.length; k++) {
    var user = users[k];
    var rep = reports[user];
    var left = rep === "" || rep === "cancel" || LEFT_REPORTS.indexOf(rep) >= 0;
    var outcome = "loss";
    if (!left && !disputed) {
      if (draws > 0) outcome = "draw";
      else if (winnerTeams.length === 1 && teams[user] === winnerTeams[0]) outcome = "win";
    }
    results[user] = { outcome: outcome, left: left };
  }
  return { status: "finished", outcome: disputed ? "disputed" : "", results: results };
}

function teamOf(game: GameRecord, p: GamePlayer): string {
  var slot = game.slots[p.slot];
  return slot && slot.team >= 0 ? "t" + slot.team : "u" + p.user_id;
}

function playing(game: GameRecord): GamePlayer[] {
  var out: GamePlayer[] = [];
  for (var i = 0; i < game.players.length; i++) if (!game.players[i].spectator && game.players[i].slot >= 0) out.push(game.players[i]);
  return out;
}

// Settled once every player has reported or left, or once the silent ones ran out of time.
function settleDue(game: GameRecord, now: number): boolean {
  if (game.status !== "running") return false;
  var all = playing(game);
  var waiting = false;
  for (var i = 0; i < all.length; i++) {
    if (all[i].report !== undefined) continue;
    if (now - lastSign(all[i]) < silenceMs(game)) waiting = true;
  }
  return !waiting;
}

// Settles the game (changing it) and answers what goes with it into the same write: the
// players' history entries and, for ranked games, their ratings, each over the version read.
// Leaderboard rows are for after the write (`boards`).
function settlementWrites(nk: nkruntime.Nakama, game: GameRecord, now: number, boards: BoardWrite[]): nkruntime.StorageWriteRequest[] {
  var all = playing(game);
  var reports: { [userId: string]: string } = {};
  var teams: { [userId: string]: string } = {};
  for (var i = 0; i < all.length; i++) {
    reports[all[i].user_id] = all[i].report || "";
    teams[all[i].user_id] = teamOf(game, all[i]);
  }
  var s = settleReports(reports, teams);
  game.status = s.status;
  game.outcome = s.outcome;
  game.finished_at = now;
  for (var j = 0; j < all.length; j++) {
    var r = s.results[all[j].user_id];
    if (!r) continue;
    all[j].result = { outcome: r.outcome };
    if (r.left) all[j].done = "left";
  }
  var extra: nkruntime.StorageWriteRequest[] = [];
  if (game.mode === "ranked" && game.status === "finished" && game.outcome === "") extra = extra.concat(rate(nk, game, all, boards));
  for (var k = 0; k < game.players.length; k++) {
    var p = game.players[k];
    extra.push({
      collection: HISTORY,
      key: historyKey(game),
      userId: p.user_id,
      value: { game_id: game.game_id, started_at: game.started_at },
      permissionRead: 1,
      permissionWrite: 0,
    });
  }
  return extra;
}

// What follows a settlement once it is written: leaderboard rows, the map's play count, and
// the players' pointers to the game (those not already pointing at a newer game).
function afterSettled(nk: nkruntime.Nakama, game: GameRecord, now: number, boards: BoardWrite[]): void {
  writeBoards(nk, boards);
  if (game.status === "finished") {
    var all = playing(game);
    var ids: string[] = [];
    for (var m = 0; m < all.length; m++) ids.push(all[m].user_id);
    countMapPlay(nk, game.map_sha256, ids, now);
  }
  var pointers: nkruntime.StorageReadRequest[] = [];
  for (var d = 0; d < game.players.length; d++) pointers.push({ collection: ACTIVE, key: "game", userId: game.players[d].user_id });
  deleteWhere(nk, pointers, function (o) {
    return o.value.game_id === game.game_id;
  });
}

function historyKey(game: GameRecord): string {
  var t = String(game.started_at);
  while (t.length < 15) t = "0" + t;
  return t + "." + game.game_id;
}

// The game as "stats.history" answers it (fields of the stats screen's game record).
function gameView(game: GameRecord, userId: string): { [key: string]: unknown } {
  var players: { [key: string]: unknown }[] = [];
  var delta: number | undefined;
  for (var i = 0; i < game.players.length; i++) {
    var p = game.players[i];
    var entry: { [key: string]: unknown } = { user_id: p.user_id, name: p.name, spectator: p.spectator };
    if (p.done) entry.done = p.done;
    if (p.result) entry.result = p.result;
    players.push(entry);
    if (p.user_id === userId && p.rating_delta !== undefined) delta = p.rating_delta;
  }
  var view: { [key: string]: unknown } = {
    game_id: game.game_id,
    started_at: new Date(game.started_at).toISOString(),
    finished_at: game.finished_at ? new Date(game.finished_at).toISOString() : "",
    map_name: game.map_name,
    map_sha256: game.map_sha256,
    mode: game.mode,
    status: game.status,
    players: players,
    has_replay: servedReplay(game) !== "",
  };
  if (game.queue) view.queue = game.queue;
  if (game.outcome) view.outcome = game.outcome;
  if (delta !== undefined) view.rating_delta = delta;
  return view;
}
