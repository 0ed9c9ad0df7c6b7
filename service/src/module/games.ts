// Games: the record a start writes, read by "game.*" and settled by the relay.

var GAMES = "games";

interface GamePlayer {
  user_id: string;
  name: string;
  spectator: boolean;
  slot: number;
  token: string;
  done?: string;
  result?: { outcome: string };
}

interface GameRecord {
  game_id: string;
  room_id: string;
  started_at: number;
  finished_at: number;
  status: string; // "running", "finished", "aborted"
  outcome: string;
  mode: string;
  queue: string;
  map_name: string;
  map_sha256: string;
  game_mode: number;
  options: Options;
  slots: Slot[];
  players: GamePlayer[];
}

function createGame(nk: nkruntime.Nakama, room: Room, at: number): GameRecord {
  var players: GamePlayer[] = [];
  for (var i = 0; i < room.members.length; i++) {
    var m = room.members[i];
    players.push({
      user_id: m.user_id,
      name: m.name,
      spectator: m.spectator,
      slot: slotOf(room, m.user_id),
      token: nk.uuidv4(),
    });
  }
  var game: GameRecord = {
    game_id: room.game_id,
    room_id: room.id,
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
    slots: room.slots,
    players: players,
  };
  nk.storageWrite([
    { collection: GAMES, key: game.game_id, userId: SYSTEM_USER, value: game, permissionRead: 0, permissionWrite: 0 },
  ]);
  return game;
}
