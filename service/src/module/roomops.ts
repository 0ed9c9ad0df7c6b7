// The room's ops: who may send which op in which phase, and how each one changes the room
// (rules.ts holds the room's records and membership). Plain functions over plain data.

// Ops a member may send once the game has left set-up.
var OPS_AFTER_OPEN = [Op.MapStatus, Op.Chat, Op.Sync, Op.Leave, Op.RelayLatency, Op.Files];
// Ops only the host may send.
var HOST_OPS = [Op.Settings, Op.SlotConfig, Op.Kick, Op.TransferHost, Op.Start];
// Ops a ranked room refuses: its seats and settings come from the matchmaker, and it starts
// by itself once every matched player is ready (rankedStartDue).
var RANKED_FIXED = [Op.Settings, Op.SlotConfig, Op.Kick, Op.TransferHost, Op.Start, Op.TakeSlot, Op.Spectate];

// Who may send which op in which phase, before its payload is looked at.
function opRefusal(room: Room, userId: string, op: number): string {
  if (!memberOf(room, userId)) return "not_in_room";
  if (op < Op.Settings || op > Op.Files) return "unknown_operation";
  if (room.phase !== "open" && OPS_AFTER_OPEN.indexOf(op) < 0) return "room_locked";
  if (HOST_OPS.indexOf(op) >= 0 && room.host_id !== userId) return "forbidden";
  if (room.mode === "ranked" && RANKED_FIXED.indexOf(op) >= 0) return "forbidden";
  return "";
}

// Applies one client op to the room; never changes the room when it refuses.
function applyOp(room: Room, userId: string, op: number, body: unknown, at: number): Outcome {
  var refusal = opRefusal(room, userId, op);
  if (refusal) return { error: refusal };
  if (!isObject(body)) return { error: "invalid_request" };
  switch (op) {
    case Op.Settings:
      return applySettings(room, body);
    case Op.Slot:
      return applySlot(room, userId, body);
    case Op.SlotConfig:
      return applySlotConfig(room, body);
    case Op.Ready:
      return applyReady(room, userId, body);
    case Op.MapStatus: {
      var statuses = ["downloading", "installed", "invalid", "missing"];
      if (typeof body.sha256 !== "string" || statuses.indexOf(body.status as string) < 0) return { error: "invalid_request" };
      if (body.sha256 !== room.map.sha256) return { error: "map_changed" };
      if (room.map_status[userId] === body.status) return {};
      room.map_status[userId] = body.status as string;
      return { changed: true };
    }
    case Op.Kick: {
      if (typeof body.user_id !== "string" || body.user_id === userId) return { error: "invalid_request" };
      if (!memberOf(room, body.user_id)) return { error: "not_in_room" };
      room.kicked.push(body.user_id);
      removeMember(room, body.user_id, at, "kicked");
      return { changed: true, setup: true, kicked: body.user_id };
    }
    case Op.TransferHost: {
      if (typeof body.user_id !== "string") return { error: "invalid_request" };
      var to = memberOf(room, body.user_id);
      if (!to) return { error: "not_in_room" };
      if (to.user_id === room.host_id) return { same: true };
      room.host_id = to.user_id;
      addChat(room, { at: at, system: "host_changed", text: to.name });
      return { changed: true };
    }
    case Op.Start:
      return { start: true };
    case Op.Chat: {
      var text = body.text;
      if (!isText(text, 1, CHAT_BYTES) || utf8Length(text) > CHAT_BYTES || !/\S/.test(text)) return { error: "invalid_chat" };
      var who = memberOf(room, userId)!;
      var entry: ChatEntry = { at: at, user_id: userId, name: who.name, text: text };
      addChat(room, entry);
      return { chat: entry };
    }
    case Op.Sync:
      return { sync: true };
    case Op.TakeSlot: {
      if (!isInt(body.slot, 0, room.slots.length - 1)) return { error: "invalid_slot" };
      if (room.slots[body.slot].kind !== "open") return { error: "invalid_slot" };
      var old = slotOf(room, userId);
      if (old >= 0) room.slots[old] = emptySlot("open");
      room.slots[body.slot] = seat(room.slots[body.slot], userId);
      memberOf(room, userId)!.spectator = false;
      return { changed: true, setup: true };
    }
    case Op.Leave:
      return { left: userId };
    case Op.Spectate: {
      var mine = slotOf(room, userId);
      if (mine < 0) return { same: true };
      room.slots[mine] = emptySlot("open");
      memberOf(room, userId)!.spectator = true;
      return { changed: true, setup: true };
    }
    case Op.RelayLatency: {
      var latency = body.latency;
      if (!isObject(latency)) return { error: "invalid_latency" };
      var keys: string[] = [];
      for (var k in latency) if (Object.prototype.hasOwnProperty.call(latency, k)) keys.push(k);
      if (keys.length > 32) return { error: "invalid_latency" };
      var kept: { [relay: string]: number } = {};
      for (var j = 0; j < keys.length; j++) {
        if (!isText(keys[j], 1, 64) || !isInt(latency[keys[j]], 0, 60000)) return { error: "invalid_latency" };
        kept[keys[j]] = latency[keys[j]] as number;
      }
      room.latency[userId] = kept;
      return {};
    }
    case Op.Files: {
      var files = readFiles(body.files);
      if (files === null) return { error: "invalid_request" };
      var member = memberOf(room, userId)!;
      if (member.files === files) return { same: true };
      member.files = files;
      return { changed: true };
    }
  }
  return { error: "unknown_operation" };
}

var MAP_FIELDS = ["name", "byte_length", "players", "official", "width", "height", "theater", "game_modes", "coop_ais", "coop_players", "coop_enemies"];

function applySettings(room: Room, body: { [key: string]: unknown }): Outcome {
  if (body.base_revision !== room.revision) return { error: "stale_revision" };
  var next = { name: room.name, options: room.options, game_mode: room.game_mode, password: room.password, map: room.map };
  // The room screen sends a picked map as its digest in `map` beside the record's other fields,
  // so `name` is then the map's name; a record object in `map` is taken whole.
  var flatMap = typeof body.map === "string";
  if (flatMap) {
    var record: { [key: string]: unknown } = { sha256: body.map };
    for (var f = 0; f < MAP_FIELDS.length; f++) if (body[MAP_FIELDS[f]] !== undefined) record[MAP_FIELDS[f]] = body[MAP_FIELDS[f]];
    var flat = readMapRecord(record);
    if (!flat) return { error: "invalid_map" };
    next.map = flat;
  }
  if (body.name !== undefined && !flatMap) {
    if (!isText(body.name, 1, 48) || !/\S/.test(body.name as string)) return { error: "invalid_room" };
    next.name = (body.name as string).replace(/^\s+|\s+$/g, "");
  }
  if (body.password !== undefined) {
    if (!isText(body.password, 0, 64)) return { error: "invalid_room" };
    next.password = body.password as string;
  }
  if (body.options !== undefined) {
    var options = readOptions(body.options, room.options);
    if (!options) return { error: "invalid_options" };
    next.options = options;
  }
  if (body.map !== undefined && !flatMap) {
    var map = readMapRecord(body.map);
    if (!map) return { error: "invalid_map" };
    next.map = map;
  }
  var modes = allowedModes(next.map);
  if (body.game_mode !== undefined) {
    if (!isInt(body.game_mode, 1, 99) || modes.indexOf(body.game_mode) < 0) return { error: "invalid_mode" };
    next.game_mode = body.game_mode;
  } else if (modes.indexOf(next.game_mode) < 0) {
    next.game_mode = modes[0];
  }
  if (next.map.sha256 !== room.map.sha256) {
    // Another map: the statuses of the old one say nothing, and seats past its size close.
    room.map_status = {};
    var players = Math.max(2, Math.min(MAX_SLOTS, next.map.players || MAX_SLOTS));
    for (var i = 0; i < room.slots.length; i++) if (room.slots[i].start >= players) room.slots[i].start = -2;
  }
  room.name = next.name;
  room.password = next.password;
  room.options = next.options;
  room.map = next.map;
  room.game_mode = next.game_mode;
  room.game_modes = modes;
  return { changed: true, setup: true };
}

function readOptions(given: unknown, base: Options): Options | null {
  if (!isObject(given)) return null;
  var out: Options = {};
  for (var k in base) if (Object.prototype.hasOwnProperty.call(base, k)) out[k] = base[k];
  for (var key in given) {
    if (!Object.prototype.hasOwnProperty.call(given, key)) continue;
    var v = given[key];
    if (BOOLEAN_OPTIONS.indexOf(key) >= 0) {
      if (typeof v !== "boolean") return null;
      out[key] = v;
    } else if (Object.prototype.hasOwnProperty.call(NUMBER_OPTIONS, key)) {
      var bounds = NUMBER_OPTIONS[key];
      if (!isInt(v, bounds[0], bounds[1])) return null;
      out[key] = v;
    } else {
      return null;
    }
  }
  return out;
}

var DIGEST_FORM = /^[0-9a-f]{64}$/;

function readMapRecord(given: unknown): MapRecord | null {
  if (!isObject(given) || typeof given.sha256 !== "string" || !DIGEST_FORM.test(given.sha256)) return null;
  var tags = given.game_modes;
  if (tags !== undefined && (!isArray(tags) || tags.length > 8)) return null;
  var list: string[] = [];
  if (isArray(tags)) {
    for (var i = 0; i < tags.length; i++) {
      if (!isText(tags[i], 1, 16)) return null;
      list.push(tags[i] as string);
    }
  }
  var num = (v: unknown, most: number) => (isInt(v, 0, most) ? v : 0);
  var name = isText(given.name, 0, 128) ? (given.name as string) : "";
  return {
    sha256: given.sha256,
    name: name,
    byte_length: num(given.byte_length, 1 << 30),
    players: Math.max(2, Math.min(MAX_SLOTS, num(given.players, MAX_SLOTS) || MAX_SLOTS)),
    official: given.official === true,
    width: num(given.width, 1000),
    height: num(given.height, 1000),
    theater: isText(given.theater, 0, 32) ? (given.theater as string) : "",
    game_modes: list,
    coop_ais: num(given.coop_ais, 8),
    coop_players: countryList(given.coop_players),
    coop_enemies: num(given.coop_enemies, 8),
  };
}

// A co-op map's country indices; anything else counts as no limit.
function countryList(v: unknown): number[] {
  var out: number[] = [];
  if (!isArray(v) || v.length > 10) return out;
  for (var i = 0; i < v.length; i++) if (isInt(v[i], 0, 9) && out.indexOf(v[i] as number) < 0) out.push(v[i] as number);
  return out;
}

function applySlot(room: Room, userId: string, body: { [key: string]: unknown }): Outcome {
  if (!isInt(body.slot, 0, room.slots.length - 1)) return { error: "invalid_slot" };
  var slot = room.slots[body.slot];
  var isHost = room.host_id === userId;
  var own = slot.kind === "human" && slot.user_id === userId;
  // A member changes its own slot; the host also the AI slots and the others'.
  if (!own && !(isHost && (slot.kind === "ai" || slot.kind === "human"))) return { error: "forbidden" };
  var fields = ["country", "color", "team", "start", "difficulty"];
  var field = "";
  for (var i = 0; i < fields.length; i++) {
    if (body[fields[i]] !== undefined) {
      if (field) return { error: "invalid_request" };
      field = fields[i];
    }
  }
  var v = body[field];
  var players = room.map.players || MAX_SLOTS;
  switch (field) {
    case "country":
      if (!isInt(v, -1, 9)) return { error: "invalid_request" };
      break;
    case "color":
      if (!isInt(v, -1, 7)) return { error: "invalid_request" };
      if (v >= 0 && takenBy(room, "color", v, body.slot as number)) return { error: "color_taken" };
      break;
    case "team":
      // Teams 1 to k as the room screen offers them, k the seated count within 2 to 30.
      if (!isInt(v, -1, Math.max(2, Math.min(MAX_PEOPLE, countKind(room, "human") + countKind(room, "ai"))) - 1)) {
        return { error: "invalid_request" };
      }
      if (v >= 0 && !gameModeRule(room.game_mode).allies) return { error: "invalid_request" };
      break;
    case "start":
      if (!(v === -2 || isInt(v, 0, players - 1))) return { error: "invalid_request" };
      if (v !== -2 && takenBy(room, "start", v as number, body.slot as number)) return { error: "start_taken" };
      break;
    case "difficulty":
      if (slot.kind !== "ai" || !isInt(v, 0, 2)) return { error: "invalid_request" };
      break;
    default:
      return { error: "invalid_request" };
  }
  if ((slot as unknown as { [key: string]: unknown })[field] === v) return { same: true };
  (slot as unknown as { [key: string]: unknown })[field] = v;
  return { changed: true, setup: true };
}

function takenBy(room: Room, field: "color" | "start", value: number, except: number): boolean {
  for (var i = 0; i < room.slots.length; i++) {
    var s = room.slots[i];
    if (i !== except && (s.kind === "human" || s.kind === "ai") && s[field] === value) return true;
  }
  return false;
}

function applySlotConfig(room: Room, body: { [key: string]: unknown }): Outcome {
  if (!isInt(body.slot, 0, room.slots.length - 1)) return { error: "invalid_slot" };
  if (room.slots[body.slot].kind === "human") return { error: "invalid_slot" };
  var kind = body.kind;
  if (kind !== "open" && kind !== "closed" && kind !== "ai") return { error: "invalid_request" };
  var difficulty = body.difficulty === undefined ? 1 : body.difficulty;
  if (!isInt(difficulty, 0, 2)) return { error: "invalid_request" };
  if (kind === "ai" && room.slots[body.slot].kind !== "ai" && people(room) >= MAX_PEOPLE) return { error: "room_full" };
  var slot = emptySlot(kind);
  if (kind === "ai") slot.difficulty = difficulty;
  room.slots[body.slot] = slot;
  return { changed: true, setup: true };
}

function applyReady(room: Room, userId: string, body: { [key: string]: unknown }): Outcome {
  if (typeof body.ready !== "boolean") return { error: "invalid_request" };
  if (!body.ready) {
    if (!room.ready[userId]) return { same: true };
    delete room.ready[userId];
    return { changed: true };
  }
  if (body.revision !== room.revision) return { error: "stale_revision" };
  if (body.build !== room.build) return { error: "build_mismatch" };
  if (body.map_sha256 !== room.map.sha256) return { error: "map_mismatch" };
  room.ready[userId] = { revision: room.revision };
  return { changed: true };
}

// What stops the host's start, sorted: the page's blockers plus the service's own
// (every human has the map installed, the host's build is the room's, every member's game
// files are the host's: filesDiffer names who differs).
function startBlockers(room: Room, build: string, mapSha: string): string[] {
  var found: { [key: string]: boolean } = {};
  if (room.phase !== "open") found.room_locked = true;
  var humans = 0;
  var ais = countKind(room, "ai");
  var spectators = 0;
  for (var i = 0; i < room.members.length; i++) {
    var m = room.members[i];
    if (m.spectator) spectators++;
    else if (slotOf(room, m.user_id) >= 0) humans++;
    if (!m.connected) found.player_disconnected = true;
    var mark = room.ready[m.user_id];
    if (m.user_id !== room.host_id && !(mark && mark.revision === room.revision)) found.players_not_ready = true;
    if (room.map_status[m.user_id] !== "installed" && m.user_id !== room.host_id) found.map_mismatch = true;
  }
  var rule = gameModeRule(room.game_mode);
  if (rule.coop) ais += room.map.coop_ais || 0;
  if (humans + ais < 2) found.not_enough_players = true;
  if (spectators > 0 && countKind(room, "ai") > 0) found.spectators_with_ai = true;
  if (humans + ais + spectators > MAX_PEOPLE) found.too_many_players = true;
  if (countKind(room, "ai") > 0 && !rule.ai && !rule.coop) found.mode_no_ai = true;
  var teams: number[] = [];
  var anyTeam = false;
  var anyNone = false;
  for (var s = 0; s < room.slots.length; s++) {
    var slot = room.slots[s];
    if (slot.kind !== "human" && slot.kind !== "ai") continue;
    teams.push(slot.team);
    if (slot.team >= 0) anyTeam = true;
    else anyNone = true;
  }
  if (!rule.allies && anyTeam) found.mode_no_teams = true;
  else if (rule.mustAlly && anyNone) found.mode_needs_teams = true;
  else if (slotOf(room, room.host_id) >= 0 && !anyNone && teams.length > 0 && allEqual(teams)) found.mode_all_allied = true;
  if (build !== room.build) found.build_mismatch = true;
  if (filesDiffer(room).length) found.files_mismatch = true;
  if (mapSha !== room.map.sha256) found.map_mismatch = true;
  var out: string[] = [];
  for (var k in found) if (Object.prototype.hasOwnProperty.call(found, k)) out.push(k);
  return out.sort();
}

// A ranked room has no host's start: it starts when every matched player is in the room,
// connected, ready on the current revision with the map installed, and nothing else blocks.
function rankedStartDue(room: Room): boolean {
  if (room.mode !== "ranked" || room.phase !== "open" || room.invited.length === 0) return false;
  for (var i = 0; i < room.invited.length; i++) {
    var id = room.invited[i];
    var member = memberOf(room, id);
    var mark = room.ready[id];
    if (!member || !member.connected || member.spectator) return false;
    if (!mark || mark.revision !== room.revision || room.map_status[id] !== "installed") return false;
  }
  return startBlockers(room, room.build, room.map.sha256).length === 0;
}

function allEqual(values: number[]): boolean {
  for (var i = 1; i < values.length; i++) if (values[i] !== values[0]) return false;
  return true;
}
