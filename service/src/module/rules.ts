// The room's own rules: plain functions over plain data, no host needed. The match
// handler (room.ts) feeds them messages and sends what they answer. This file holds the room's
// records, membership and views; roomops.ts what each op does.

var ROOM_MODULE = "room";
var SYSTEM_USER = "00000000-0000-0000-0000-000000000000";
var LOBBY_STREAM: nkruntime.Stream = { mode: 100, label: "lobby.rooms" };
var MAX_PEOPLE = 30;
var MAX_SLOTS = 8;
var CHAT_KEPT = 200;
// A line as long as the page's chat panel takes; the log a joiner receives stays bounded in bytes.
var CHAT_BYTES = 2048;
var CHAT_LOG_BYTES = 64 * 1024;

// Client ops and server ops of the room match. Twin: `Op` in ui/services/roomState.ts.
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
  Files: 15,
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
  coop_players: number[]; // the countries a co-op map lets its human players take; [] for any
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
  files: string; // the digest of the member's game files (FILES_FORM), "" when not known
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
  lines: number; // chat lines ever added: the room sends the new ones to its members
  latency: { [userId: string]: { [relay: string]: number } };
  kicked: string[];
  // Ranked rooms: who may join, and when the seats stop waiting for them.
  invited: string[];
  queue: string;
  deadline: number;
  // Invitations from members: who may join once without the password, until when.
  passes: { [userId: string]: number };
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
  same?: boolean; // a request that changes nothing: the sender gets a newer state all the same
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
    lines: 0,
    latency: {},
    kicked: [],
    invited: [],
    queue: "",
    deadline: 0,
    passes: {},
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

// A game files digest as the launcher computes it: SHA-256 in lower-case hex.
var FILES_FORM = /^[0-9a-f]{64}$/;

// A reported digest: the digest, "" for none given, null for anything else.
function readFiles(v: unknown): string | null {
  if (v === undefined || v === "") return "";
  return typeof v === "string" && FILES_FORM.test(v) ? v : null;
}

// The members whose game files are not the host's: a game between them would desync. A digest
// nobody reported counts as one more kind of files, so an unknown is never taken to be equal to
// a known one; only members who all report none (launchers from before the digest) play as before.
function filesDiffer(room: Room): string[] {
  var host = memberOf(room, room.host_id);
  var out: string[] = [];
  if (!host) return out;
  for (var i = 0; i < room.members.length; i++) if (room.members[i].files !== host.files) out.push(room.members[i].user_id);
  return out;
}

// Why a user may not join; "" when it may. A member coming back is let in while the room lasts;
// a member's invitation stands in for the password until it is used or runs out.
function joinRefusal(room: Room, userId: string, password: string, build: string, at: number): string {
  if (room.phase === "closed") return "room_locked";
  if (memberOf(room, userId)) return "";
  if (room.phase !== "open") return "room_locked";
  if (room.kicked.indexOf(userId) >= 0) return "room_kicked";
  if (room.mode === "ranked" && room.invited.indexOf(userId) < 0) return "forbidden";
  var invited = (room.passes[userId] || 0) > at;
  if (room.password !== "" && password !== room.password && !invited) return "room_password";
  if (build !== room.build) return "build_mismatch";
  if (people(room) >= MAX_PEOPLE) return "room_full";
  return "";
}

// Adds a joining user: the first open slot, or a spectator seat when none is open.
function addMember(room: Room, userId: string, name: string, at: number, files?: string): void {
  files = files || "";
  var member = memberOf(room, userId);
  if (member) {
    member.connected = true;
    member.name = name;
    member.files = files;
    return;
  }
  // A ranked player takes the seat the matchmaker gave it.
  var reserved = room.mode === "ranked" ? room.invited.indexOf(userId) : -1;
  var slot = reserved >= 0 ? reserved : firstOpenSlot(room);
  room.members.push({ user_id: userId, name: name, spectator: slot < 0, connected: true, files: files });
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
  // By id: on Nakama every read of the state gives a new wrapper, so indexOf(member) finds nothing.
  for (var index = 0; index < room.members.length; index++) if (room.members[index].user_id === userId) break;
  room.members.splice(index, 1);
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
  room.lines++;
  var bytes = 0;
  for (var i = 0; i < room.chat.length; i++) bytes += utf8Length(room.chat[i].text);
  var drop = 0;
  while (room.chat.length - drop > CHAT_KEPT || (bytes > CHAT_LOG_BYTES && room.chat.length - drop > 1)) {
    bytes -= utf8Length(room.chat[drop].text);
    drop++;
  }
  if (drop) room.chat.splice(0, drop);
}

var INVITES_KEPT = 64;

// A member's invitation: `userId` may join once without the password until `until`.
function grantPass(room: Room, userId: string, until: number, at: number): void {
  var kept: string[] = [];
  for (var id in room.passes) {
    if (!Object.prototype.hasOwnProperty.call(room.passes, id)) continue;
    if (room.passes[id] <= at || id === userId) delete room.passes[id];
    else kept.push(id);
  }
  // The soonest to run out make room first.
  kept.sort(function (a, b) {
    return room.passes[a] - room.passes[b];
  });
  for (var i = 0; i < kept.length - (INVITES_KEPT - 1); i++) delete room.passes[kept[i]];
  room.passes[userId] = until;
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
