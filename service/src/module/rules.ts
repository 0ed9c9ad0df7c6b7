// The room's own rules: plain functions over plain data, no host needed. The match
// handler (room.ts) feeds them messages and sends what they answer.

var ROOM_MODULE = "room";
var SYSTEM_USER = "00000000-0000-0000-0000-000000000000";
var LOBBY_STREAM: nkruntime.Stream = { mode: 100, label: "lobby.rooms" };
var MAX_PEOPLE = 30;
var MAX_SLOTS = 8;
var CHAT_KEPT = 200;
var CHAT_CHARS = 400;

// Client ops and server ops of the room match.
var Op = {
  Settings: 1,
  Slot: 2,
  SlotConfig: 3,
  Ready: 4,
  MapStatus: 5,
  Kick: 6,
  TransferHost: 7,
  Start: 8,
  Chat: 9,
  Sync: 10,
  TakeSlot: 11,
  Leave: 12,
  Spectate: 13,
  RelayLatency: 14,
  State: 100,
  ChatMessage: 102,
  StartRejected: 104,
  GameStarted: 105,
  GameEnded: 106,
  Error: 107,
  RoomClosed: 108,
  Kicked: 109,
};

interface GameModeRule {
  id: number;
  tag: string;
  ai: boolean;
  allies: boolean;
  mustAlly: boolean;
  coop: boolean;
}

var GAME_MODES: GameModeRule[] = [
  { id: 1, tag: "standard", ai: true, allies: true, mustAlly: false, coop: false },
  { id: 2, tag: "standard", ai: true, allies: false, mustAlly: false, coop: false },
  { id: 9, tag: "teamgame", ai: true, allies: true, mustAlly: true, coop: false },
  { id: 3, tag: "cooperative", ai: false, allies: false, mustAlly: false, coop: true },
  { id: 5, tag: "megawealth", ai: false, allies: true, mustAlly: false, coop: false },
  { id: 6, tag: "duel", ai: false, allies: true, mustAlly: false, coop: false },
  { id: 7, tag: "meatgrind", ai: false, allies: true, mustAlly: false, coop: false },
  { id: 8, tag: "navalwar", ai: false, allies: true, mustAlly: false, coop: false },
];

function gameModeRule(id: number): GameModeRule {
  for (var i = 0; i < GAME_MODES.length; i++) if (GAME_MODES[i].id === id) return GAME_MODES[i];
  return GAME_MODES[0];
}

interface MapRecord {
  sha256: string;
  name: string;
  byte_length: number;
  players: number;
  official: boolean;
  width: number;
  height: number;
  theater: string;
  game_modes: string[];
  coop_ais: number;
  coop_players: number;
  coop_enemies: number;
}

// The modes a map allows, in the table's order; mode 1 when none is left.
function allowedModes(map: MapRecord): number[] {
  var tags = map.game_modes && map.game_modes.length ? map.game_modes : ["standard"];
  var out: number[] = [];
  for (var i = 0; i < GAME_MODES.length; i++) {
    var m = GAME_MODES[i];
    if (tags.indexOf(m.tag) < 0) continue;
    if (m.coop && !(map.coop_ais > 0)) continue;
    out.push(m.id);
  }
  return out.length ? out : [1];
}

interface Slot {
  kind: string; // "human", "ai", "open", "closed"
  user_id?: string;
  country: number;
  color: number;
  team: number;
  start: number;
  difficulty?: number;
}

interface Member {
  user_id: string;
  name: string;
  spectator: boolean;
  connected: boolean;
}

interface ChatEntry {
  at: number;
  user_id?: string;
  name?: string;
  text: string;
  system?: string;
}

interface Options {
  [key: string]: boolean | number;
}

var BOOLEAN_OPTIONS = [
  "short_game",
  "bases",
  "bridge_destroy",
  "superweapons",
  "build_off_ally",
  "crates",
  "mcv_redeploy",
  "fog_of_war",
  "multi_engineer",
  "harvester_truce",
  "allies_allowed",
];
// Bounds of the numeric options: [least, most].
var NUMBER_OPTIONS: { [key: string]: number[] } = {
  credits: [0, 100000],
  game_speed: [0, 6],
  tech_level: [1, 10],
  unit_count: [0, 50],
  coop_difficulty: [0, 2],
};

function defaultOptions(): Options {
  return {
    short_game: true,
    bases: true,
    bridge_destroy: true,
    superweapons: true,
    build_off_ally: true,
    crates: true,
    mcv_redeploy: true,
    fog_of_war: false,
    multi_engineer: false,
    harvester_truce: false,
    allies_allowed: true,
    credits: 10000,
    game_speed: 0,
    tech_level: 10,
    unit_count: 0,
    coop_difficulty: 1,
  };
}

interface Room {
  id: string;
  seq: number;
  revision: number;
  phase: string; // "open", "connecting", "playing", "closed"
  game_id: string;
  name: string;
  mode: string; // "normal", "custom", "ranked"
  game_mode: number;
  game_modes: number[];
  password: string;
  build: string;
  host_id: string;
  options: Options;
  map: MapRecord;
  slots: Slot[];
  members: Member[];
  ready: { [userId: string]: { revision: number } };
  map_status: { [userId: string]: string };
  chat: ChatEntry[];
  latency: { [userId: string]: { [relay: string]: number } };
  kicked: string[];
  // Ranked rooms: who may join, and when the seats stop waiting for them.
  invited: string[];
  queue: string;
  deadline: number;
}

// What an op did: a refusal key, or which parts to send.
interface Outcome {
  error?: string;
  changed?: boolean; // the whole state goes to every member
  setup?: boolean; // the set-up changed: the revision rises and ready marks go stale
  chat?: ChatEntry; // one chat line for every member
  kicked?: string; // a member removed by the host
  left?: string; // a member that left on its own
  start?: boolean; // the host asks to start
  sync?: boolean; // the state goes to the sender alone
}

function isInt(v: unknown, least: number, most: number): v is number {
  return typeof v === "number" && v % 1 === 0 && v >= least && v <= most;
}

function isText(v: unknown, least: number, most: number): v is string {
  if (typeof v !== "string" || v.length < least || v.length > most) return false;
  // No control characters and no lone surrogates.
  // eslint-disable-next-line no-control-regex
  return !/[\u0000-\u001f\u007f]|[\ud800-\udbff](?![\udc00-\udfff])|(^|[^\ud800-\udbff])[\udc00-\udfff]/.test(v);
}

// By tag, not instanceof: values may come from the host's own realm.
function isArray(v: unknown): v is unknown[] {
  return Object.prototype.toString.call(v) === "[object Array]";
}

function isObject(v: unknown): v is { [key: string]: unknown } {
  return typeof v === "object" && v !== null && !isArray(v);
}

function newRoom(
  id: string,
  init: {
    name: string;
    mode: string;
    game_mode: number;
    password: string;
    build: string;
    map: MapRecord;
    capacity: number;
    options?: Options;
    ai?: number[];
  },
): Room {
  var slots: Slot[] = [];
  var count = Math.max(2, Math.min(MAX_SLOTS, init.capacity));
  for (var i = 0; i < count; i++) slots.push(emptySlot("open"));
  if (init.ai) {
    for (var a = 0; a < init.ai.length && a < count; a++) {
      slots[count - 1 - a] = emptySlot("ai");
      slots[count - 1 - a].difficulty = init.ai[a];
    }
  }
  var modes = allowedModes(init.map);
  return {
    id: id,
    seq: 0,
    revision: 1,
    phase: "open",
    game_id: "",
    name: init.name,
    mode: init.mode,
    game_mode: modes.indexOf(init.game_mode) >= 0 ? init.game_mode : modes[0],
    game_modes: modes,
    password: init.password,
    build: init.build,
    host_id: "",
    options: init.options || defaultOptions(),
    map: init.map,
    slots: slots,
    members: [],
    ready: {},
    map_status: {},
    chat: [],
    latency: {},
    kicked: [],
    invited: [],
    queue: "",
    deadline: 0,
  };
}

function emptySlot(kind: string): Slot {
  return { kind: kind, country: -1, color: -1, team: -1, start: -2 };
}

function memberOf(room: Room, userId: string): Member | null {
  for (var i = 0; i < room.members.length; i++) if (room.members[i].user_id === userId) return room.members[i];
  return null;
}

function slotOf(room: Room, userId: string): number {
  for (var i = 0; i < room.slots.length; i++) {
    if (room.slots[i].kind === "human" && room.slots[i].user_id === userId) return i;
  }
  return -1;
}

function firstOpenSlot(room: Room): number {
  for (var i = 0; i < room.slots.length; i++) if (room.slots[i].kind === "open") return i;
  return -1;
}

function countKind(room: Room, kind: string): number {
  var n = 0;
  for (var i = 0; i < room.slots.length; i++) if (room.slots[i].kind === kind) n++;
  return n;
}

function people(room: Room): number {
  return room.members.length + countKind(room, "ai");
}

// Why a user may not join; "" when it may. A member coming back is always let in.
function joinRefusal(room: Room, userId: string, password: string, build: string): string {
  if (memberOf(room, userId)) return "";
  if (room.phase !== "open") return "room_locked";
  if (room.kicked.indexOf(userId) >= 0) return "room_kicked";
  if (room.mode === "ranked" && room.invited.indexOf(userId) < 0) return "forbidden";
  if (room.password !== "" && password !== room.password) return "room_password";
  if (build !== room.build) return "build_mismatch";
  if (people(room) >= MAX_PEOPLE) return "room_full";
  return "";
}

// Adds a joining user: the first open slot, or a spectator seat when none is open.
function addMember(room: Room, userId: string, name: string, at: number): void {
  var member = memberOf(room, userId);
  if (member) {
    member.connected = true;
    member.name = name;
    return;
  }
  // A ranked player takes the seat the matchmaker gave it.
  var reserved = room.mode === "ranked" ? room.invited.indexOf(userId) : -1;
  var slot = reserved >= 0 ? reserved : firstOpenSlot(room);
  room.members.push({ user_id: userId, name: name, spectator: slot < 0, connected: true });
  if (slot >= 0) room.slots[slot] = seat(room.slots[slot], userId);
  if (room.host_id === "") room.host_id = userId;
  addChat(room, { at: at, system: "joined", text: name });
}

// A seat keeps the team it was given (ranked rooms set them before anyone sits).
function seat(from: Slot, userId: string): Slot {
  return { kind: "human", user_id: userId, country: -1, color: -1, team: from.team, start: -2 };
}

// Removes a member. Answers false when the room is left empty.
function removeMember(room: Room, userId: string, at: number, system: string): boolean {
  var member = memberOf(room, userId);
  if (!member) return room.members.length > 0;
  room.members.splice(room.members.indexOf(member), 1);
  var slot = slotOf(room, userId);
  if (slot >= 0) room.slots[slot] = emptySlot("open");
  delete room.ready[userId];
  delete room.map_status[userId];
  delete room.latency[userId];
  addChat(room, { at: at, system: system, text: member.name });
  if (room.members.length === 0) return false;
  if (room.host_id === userId) {
    // The next player in a slot takes over, else the longest-staying spectator.
    var next = room.members[0];
    for (var i = 0; i < room.members.length; i++) {
      if (!room.members[i].spectator) {
        next = room.members[i];
        break;
      }
    }
    room.host_id = next.user_id;
    addChat(room, { at: at, system: "host_changed", text: next.name });
  }
  return true;
}

function addChat(room: Room, entry: ChatEntry): void {
  room.chat.push(entry);
  if (room.chat.length > CHAT_KEPT) room.chat.splice(0, room.chat.length - CHAT_KEPT);
}

// Ops a member may send once the game has left set-up.
var OPS_AFTER_OPEN = [Op.MapStatus, Op.Chat, Op.Sync, Op.Leave, Op.RelayLatency];
// Ops only the host may send.
var HOST_OPS = [Op.Settings, Op.SlotConfig, Op.Kick, Op.TransferHost, Op.Start];
// Ops a ranked room refuses: its seats and settings come from the matchmaker.
var RANKED_FIXED = [Op.Settings, Op.SlotConfig, Op.Kick, Op.TransferHost, Op.TakeSlot, Op.Spectate];

// Who may send which op in which phase, before its payload is looked at.
function opRefusal(room: Room, userId: string, op: number): string {
  if (!memberOf(room, userId)) return "not_in_room";
  if (op < Op.Settings || op > Op.RelayLatency) return "unknown_operation";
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
      if (to.user_id === room.host_id) return {};
      room.host_id = to.user_id;
      addChat(room, { at: at, system: "host_changed", text: to.name });
      return { changed: true };
    }
    case Op.Start:
      return { start: true };
    case Op.Chat: {
      if (!isText(body.text, 1, CHAT_CHARS) || !/\S/.test(body.text as string)) return { error: "invalid_chat" };
      var who = memberOf(room, userId)!;
      var entry: ChatEntry = { at: at, user_id: userId, name: who.name, text: body.text as string };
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
      if (mine < 0) return {};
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
    coop_players: num(given.coop_players, 8),
    coop_enemies: num(given.coop_enemies, 8),
  };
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
      if (!isInt(v, -1, 3)) return { error: "invalid_request" };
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
  if ((slot as unknown as { [key: string]: unknown })[field] === v) return {};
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
    if (!room.ready[userId]) return {};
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
// (every human has the map installed, the host's build is the room's).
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
  if (mapSha !== room.map.sha256) found.map_mismatch = true;
  var out: string[] = [];
  for (var k in found) if (Object.prototype.hasOwnProperty.call(found, k)) out.push(k);
  return out.sort();
}

function allEqual(values: number[]): boolean {
  for (var i = 1; i < values.length; i++) if (values[i] !== values[0]) return false;
  return true;
}

// The room as every member sees it (op 100); the password itself never leaves.
function roomView(room: Room, withChat: boolean): { [key: string]: unknown } {
  var view: { [key: string]: unknown } = {
    seq: room.seq,
    revision: room.revision,
    phase: room.phase,
    game_id: room.game_id,
    name: room.name,
    mode: room.mode,
    game_mode: room.game_mode,
    game_modes: room.game_modes,
    locked: room.password !== "",
    build: room.build,
    host_id: room.host_id,
    options: room.options,
    map: room.map,
    slots: room.slots,
    members: room.members,
    ready: room.ready,
    map_status: room.map_status,
  };
  if (withChat) view.chat = room.chat;
  return view;
}

// The match label the lobby lists and filters on.
function roomLabel(room: Room): string {
  var host = memberOf(room, room.host_id);
  return JSON.stringify({
    v: 1,
    name: room.name,
    host: host ? host.name : "",
    map: room.map.sha256,
    map_name: room.map.name,
    players: room.members.length - spectatorCount(room),
    max: room.slots.length - countKind(room, "closed") - countKind(room, "ai"),
    phase: room.phase,
    mode: room.mode,
    game_mode: room.game_mode,
    locked: room.password !== "",
    build: room.build,
  });
}

function spectatorCount(room: Room): number {
  var n = 0;
  for (var i = 0; i < room.members.length; i++) if (room.members[i].spectator) n++;
  return n;
}
