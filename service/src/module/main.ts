// Entry point Nakama calls once at start: registers the product's RPCs, the room match
// handler and the matchmaker hooks. Nakama asks for top-level named functions.

interface RpcFailure {
  message: string;
  code: number;
}

function refuse(key: string, code?: number): never {
  var failure: RpcFailure = { message: key, code: code || 3 };
  throw failure;
}

function readPayload(payload: string): { [key: string]: unknown } {
  var body: unknown = {};
  if (payload) {
    try {
      body = JSON.parse(payload);
    } catch (_e) {
      refuse("invalid_request");
    }
  }
  if (!isObject(body)) refuse("invalid_request");
  return body as { [key: string]: unknown };
}

function mapRecordFor(nk: nkruntime.Nakama, sha: string, players: number): MapRecord {
  var found = nk.storageRead([{ collection: "maps", key: sha, userId: SYSTEM_USER }]);
  var record = found.length ? readMapRecord(found[0].value) : null;
  if (record) return record;
  // A map the service does not hold yet: what the creator says of it.
  return readMapRecord({ sha256: sha, players: players }) as MapRecord;
}

// Rooms a user made that are still open, at most ROOMS_PER_USER. A count in storage, changed
// over the version read, holds for calls at once (a listing would not: Nakama indexes a new
// match up to a second late). An entry is a room's id, or a claim made before its room exists;
// a room that ended, or a claim that never became one, no longer counts.
var OPEN_ROOMS = "open_rooms";
var ROOMS_PER_USER = 2;
var ROOM_CLAIM_MS = 60000;

interface OpenRoom {
  id: string; // the room, or "" while claimed
  claim: string;
  at: number;
}

function roomAlive(nk: nkruntime.Nakama, id: string): boolean {
  try {
    return nk.matchGet(id) !== null;
  } catch (_e) {
    return false;
  }
}

// Changes the user's open rooms: `change` gets those still open (but `closing`) and answers the
// new list.
function changeOpenRooms(nk: nkruntime.Nakama, userId: string, now: number, closing: string, change: (open: OpenRoom[]) => OpenRoom[]): void {
  updateStorage(nk, [{ collection: OPEN_ROOMS, key: "created", userId: userId }], function (found) {
    var held = foundObject(found, OPEN_ROOMS, "created", userId);
    var list = held && isArray(held.value.rooms) ? (held.value.rooms as OpenRoom[]) : [];
    if (!list.length && closing) return { writes: [], result: null };
    var open: OpenRoom[] = [];
    for (var i = 0; i < list.length; i++) {
      var e = list[i];
      if (e.id ? e.id !== closing && roomAlive(nk, e.id) : now - e.at < ROOM_CLAIM_MS) open.push(e);
    }
    var value = { rooms: change(open) };
    return { writes: [{ collection: OPEN_ROOMS, key: "created", userId: userId, value: value, permissionRead: 0, permissionWrite: 0 }], result: null };
  });
}

// A room that closes no longer counts for its creator, from the moment its members hear of it.
function releaseRoom(nk: nkruntime.Nakama, creator: string, roomId: string): void {
  try {
    changeOpenRooms(nk, creator, Date.now(), roomId, function (open) {
      return open;
    });
  } catch (_e) {
    // The count drops the room anyway once its match is gone.
  }
}

function rpcRoomCreate(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) refuse("unauthorized", 16);
  var name = typeof p.name === "string" ? p.name.replace(/^\s+|\s+$/g, "") : "";
  if (!isText(name, 1, 48)) refuse("invalid_room");
  if (p.mode !== "normal" && p.mode !== "custom") refuse("invalid_mode");
  if (p.password !== undefined && !isText(p.password, 0, 64)) refuse("invalid_room");
  if (typeof p.map_sha256 !== "string" || !DIGEST_FORM.test(p.map_sha256)) refuse("map_digest");
  if (!isInt(p.capacity, 2, MAX_SLOTS)) refuse("invalid_room");
  if (!isText(p.build, 1, 64)) refuse("build_mismatch");
  var map = mapRecordFor(nk, p.map_sha256 as string, p.capacity as number);
  var modes = allowedModes(map);
  var gameMode = p.game_mode === undefined ? modes[0] : p.game_mode;
  if (!isInt(gameMode, 1, 99) || modes.indexOf(gameMode) < 0) refuse("invalid_mode");
  var options = defaultOptions();
  if (p.options !== undefined) {
    var read = readOptions(p.options, options);
    if (!read) return refuse("invalid_options");
    options = read;
  }
  var ai: number[] = [];
  if (p.ai !== undefined) {
    if (!isArray(p.ai) || p.ai.length > (p.capacity as number) - 1) refuse("invalid_room");
    for (var i = 0; i < (p.ai as unknown[]).length; i++) {
      var level = (p.ai as unknown[])[i];
      if (!isInt(level, 0, 2)) refuse("invalid_room");
      ai.push(level as number);
    }
  }
  var userId = ctx.userId as string;
  var claim = nk.uuidv4();
  var now = Date.now();
  changeOpenRooms(nk, userId, now, "", function (open) {
    if (open.length >= ROOMS_PER_USER) refuse("room_limit", 9);
    return open.concat([{ id: "", claim: claim, at: now }]);
  });
  var settle = function (id: string) {
    changeOpenRooms(nk, userId, Date.now(), "", function (open) {
      var out: OpenRoom[] = [];
      for (var i = 0; i < open.length; i++) {
        if (open[i].claim !== claim) out.push(open[i]);
        else if (id) out.push({ id: id, claim: claim, at: open[i].at });
      }
      return out;
    });
  };
  var id: string;
  try {
    id = createRoom(nk, userId, name, p, gameMode as number, map, options, ai);
  } catch (e) {
    settle("");
    throw e;
  }
  settle(id);
  return JSON.stringify({ room_id: id });
}

function createRoom(
  nk: nkruntime.Nakama,
  userId: string,
  name: string,
  p: { [key: string]: unknown },
  gameMode: number,
  map: MapRecord,
  options: Options,
  ai: number[],
): string {
  return nk.matchCreate(ROOM_MODULE, {
    creator: userId,
    room: {
      name: name,
      mode: p.mode,
      game_mode: gameMode,
      password: (p.password as string) || "",
      build: p.build,
      map: map,
      capacity: p.capacity,
      options: options,
      ai: ai,
    },
  });
}

var USER_ID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
var MATCH_ID_FORM = /^[A-Za-z0-9-]{1,64}\.[a-z0-9-]{0,32}$/;

// Invites a friend into a room, as notification 100 (kept until read).
function rpcRoomInvite(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  for (var k in p) if (Object.prototype.hasOwnProperty.call(p, k) && k !== "user_id" && k !== "room_id") refuse("invalid_request");
  var to = p.user_id;
  var roomId = p.room_id;
  if (typeof to !== "string" || typeof roomId !== "string" || !USER_ID_FORM.test(to) || !MATCH_ID_FORM.test(roomId)) {
    return refuse("invalid_request");
  }
  if (!ctx.userId || to === ctx.userId) return refuse("invalid_request");
  if (!nk.usersGetId([to]).length) refuse("user_not_found");
  var friends = nk.friendsList(ctx.userId, 1000, 0).friends || [];
  var friend = false;
  for (var i = 0; i < friends.length; i++) if (friends[i].user.userId === to) friend = true;
  if (!friend) refuse("not_friends");
  var name = "";
  var match = nk.matchGet(roomId);
  if (match) {
    try {
      var label = JSON.parse(match.label);
      if (typeof label.name === "string") name = label.name;
    } catch (_e) {
      name = "";
    }
  }
  // From a member, the invitation also lets the friend in once without the room's password.
  try {
    nk.matchSignal(roomId, JSON.stringify({ kind: "invite", from: ctx.userId, to: to }));
  } catch (_e) {
    // The room is gone: the invitation is only a notice.
  }
  nk.notificationSend(
    to,
    ctx.username + " invites you to a room",
    { room_id: roomId, room_name: name, from: ctx.username },
    100,
    ctx.userId,
    true,
  );
  return "{}";
}

// Presence of the caller's friends (Nakama's status stream, mode 1); others are not reported.
function rpcLobbyPresence(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  for (var k in p) if (Object.prototype.hasOwnProperty.call(p, k) && k !== "user_ids") refuse("invalid_request");
  var ids = p.user_ids;
  if (!isArray(ids) || ids.length > 500) return refuse("invalid_request");
  for (var i = 0; i < ids.length; i++) if (typeof ids[i] !== "string" || !USER_ID_FORM.test(ids[i] as string)) refuse("invalid_request");
  if (!ctx.userId) return refuse("unauthorized", 16);
  var friends: { [userId: string]: boolean } = {};
  var list = nk.friendsList(ctx.userId, 1000, 0).friends || [];
  for (var f = 0; f < list.length; f++) friends[list[f].user.userId] = true;
  var players: { user: string; status: string }[] = [];
  for (var j = 0; j < ids.length; j++) {
    var id = ids[j] as string;
    if (!friends[id]) continue;
    var online = nk.streamUserList({ mode: 1, subject: id }, false, true);
    if (online.length) players.push({ user: id, status: online[0].status || "" });
  }
  return JSON.stringify({ players: players });
}

var LOBBY_FILTERS = ["build", "mode", "state", "map"];
var PLAIN_WORD = /^[A-Za-z0-9_][A-Za-z0-9_.-]*$/;
var LABEL_FIELDS: { [filter: string]: string } = { build: "build", mode: "mode", state: "phase", map: "map" };

function rpcLobbyRooms(_ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  var limit = p.limit === undefined ? 100 : p.limit;
  if (!isInt(limit, 1, 500)) refuse("invalid_request");
  var terms: string[] = [];
  var wanted: { [field: string]: string } = {};
  for (var i = 0; i < LOBBY_FILTERS.length; i++) {
    var f = LOBBY_FILTERS[i];
    var v = p[f];
    if (v === undefined || v === "") continue;
    if (!isText(v, 1, 64)) refuse("invalid_request");
    wanted[LABEL_FIELDS[f]] = v as string;
    // Only plain words narrow the listing: Nakama finds nothing by a quoted phrase, and the label
    // check below decides for every value anyway.
    if (PLAIN_WORD.test(v as string)) terms.push("+label." + LABEL_FIELDS[f] + ":" + v);
  }
  // One more than asked: the lobby's feed is a match of the listing too.
  var matches = nk.matchList((limit as number) + 1, true, null, 0, MAX_PEOPLE + 1, terms.length ? terms.join(" ") : null);
  var rooms: { id: string; label: string }[] = [];
  for (var j = 0; j < matches.length; j++) {
    var label: { [key: string]: unknown } = {};
    try {
      label = JSON.parse(matches[j].label);
    } catch (_e) {
      continue;
    }
    // The query narrows; the label itself decides.
    var keep = label.v === 1;
    for (var field in wanted) if (Object.prototype.hasOwnProperty.call(wanted, field) && label[field] !== wanted[field]) keep = false;
    if (keep && rooms.length < (limit as number)) rooms.push({ id: matches[j].matchId, label: matches[j].label });
  }
  return JSON.stringify({ rooms: rooms });
}

function rpcLobbyWatch(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (typeof p.watch !== "boolean") refuse("invalid_request");
  if (!ctx.sessionId || !ctx.userId) return refuse("socket_required");
  if (p.watch) nk.streamUserJoin(ctx.userId, ctx.sessionId, LOBBY_STREAM, true, false);
  else nk.streamUserLeave(ctx.userId, ctx.sessionId, LOBBY_STREAM);
  return "{}";
}

// Storage through Nakama's own API. The page keeps nothing there, and the module trusts what it
// keeps (ratings, history, upload and password-guess counts), while Nakama lets any client
// create objects in any collection under its own id: so no client writes or deletes anything.
// Reads stay as Nakama allows them, by each object's read permission.
function beforeWriteStorageObjects(
  _ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  _nk: nkruntime.Nakama,
  _data: nkruntime.WriteStorageObjectsRequest,
): nkruntime.WriteStorageObjectsRequest {
  return refuse("forbidden", 7);
}

function beforeDeleteStorageObjects(
  _ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  _nk: nkruntime.Nakama,
  _data: nkruntime.DeleteStorageObjectsRequest,
): nkruntime.DeleteStorageObjectsRequest {
  return refuse("forbidden", 7);
}

function InitModule(
  ctx: nkruntime.Context,
  logger: nkruntime.Logger,
  nk: nkruntime.Nakama,
  initializer: nkruntime.Initializer,
): void {
  initializer.registerRpc("account.change_password", rpcChangePassword);
  initializer.registerRpc("account.logout_all", rpcLogoutAll);
  initializer.registerBeforeLinkEmail(beforeLinkEmail);
  initializer.registerBeforeAuthenticateEmail(beforeAuthenticateEmail);
  initializer.registerBeforeAuthenticateDevice(beforeAuthenticateDevice);
  initializer.registerBeforeUpdateAccount(beforeUpdateAccount);
  initializer.registerRpc("room.create", rpcRoomCreate);
  initializer.registerRpc("room.invite", rpcRoomInvite);
  initializer.registerRpc("lobby.rooms", rpcLobbyRooms);
  initializer.registerRpc("lobby.watch", rpcLobbyWatch);
  initializer.registerRpc("lobby.presence", rpcLobbyPresence);
  initializer.registerRpc("game.spawn", rpcGameSpawn);
  initializer.registerRpc("game.rejoin", rpcGameRejoin);
  initializer.registerRpc("game.active", rpcGameActive);
  initializer.registerRpc("game.cancel", rpcGameCancel);
  initializer.registerRpc("game.abandon", rpcGameAbandon);
  initializer.registerRpc("stats.history", rpcStatsHistory);
  initializer.registerRpc("map.begin", rpcMapBegin);
  initializer.registerRpc("map.chunk", rpcMapChunk);
  initializer.registerRpc("map.get", rpcMapGet);
  initializer.registerRpc("map.ticket", rpcMapTicket);
  initializer.registerRpc("map.download", rpcMapDownload);
  initializer.registerRpc("map.list", rpcMapList);
  initializer.registerRpc("map.library", rpcMapLibrary);
  // For the operator's HTTP paths only (runtime http key, no user).
  initializer.registerRpc("kest.map_file", rpcMapFile);
  initializer.registerRpc("kest.map_thumb", rpcMapThumb);
  initializer.registerRpc("stats.summary", rpcStatsSummary);
  initializer.registerRpc("stats.standings", rpcStatsStandings);
  initializer.registerRpc("leaderboard.list", rpcLeaderboardList);
  initializer.registerRpc("replay.upload", rpcReplayUpload);
  initializer.registerRpc("replay.download", rpcReplayDownload);
  // The relay's two endpoints; a Nakama operator routes them here (see the service README).
  initializer.registerRpc("relay.command", rpcRelayCommand);
  initializer.registerRpc("relay.events", rpcRelayEvents);
  // The product's HTTP paths and the operator's calls (see paths.ts, admin.ts).
  initializer.registerRpc("kest.config", rpcKestConfig);
  initializer.registerRpc("kest.nodes", rpcKestNodes);
  initializer.registerRpc("kest.nodes_json", rpcKestNodesJson);
  initializer.registerRpc("kest.ready", rpcKestReady);
  initializer.registerRpc("kest.stats", rpcKestStats);
  initializer.registerRpc("kest.leaderboard", rpcKestLeaderboard);
  initializer.registerRpc("kest.reset_request", rpcKestResetRequest);
  initializer.registerRpc("admin.map.publish", rpcAdminMapPublish);
  initializer.registerRpc("admin.map.import", rpcAdminMapImport);
  initializer.registerRpc("admin.maps", rpcAdminMaps);
  initializer.registerRpc("admin.announcement", rpcAdminAnnouncement);
  initializer.registerRpc("admin.reset_requests", rpcAdminResetRequests);
  initializer.registerRtBefore("StatusUpdate", beforeStatusUpdate);
  initializer.registerRtAfter("ChannelMessageSend", afterChannelMessageSend);
  initializer.registerMatch(ROOM_MODULE, {
    matchInit: matchInit,
    matchJoinAttempt: matchJoinAttempt,
    matchJoin: matchJoin,
    matchLeave: matchLeave,
    matchLoop: matchLoop,
    matchSignal: matchSignal,
    matchTerminate: matchTerminate,
  });
  initializer.registerMatch(FEED_MODULE, {
    matchInit: feedInit,
    matchJoinAttempt: feedJoinAttempt,
    matchJoin: feedJoin,
    matchLeave: feedLeave,
    matchLoop: feedLoop,
    matchSignal: feedSignal,
    matchTerminate: feedTerminate,
  });
  initializer.registerRtBefore("MatchmakerAdd", beforeMatchmakerAdd);
  initializer.registerMatchmakerMatched(matchmakerMatched);
  initializer.registerBeforeWriteStorageObjects(beforeWriteStorageObjects);
  initializer.registerBeforeDeleteStorageObjects(beforeDeleteStorageObjects);
  // The bare load of the module tests passes no storage.
  if (typeof nk.storageRead === "function") {
    advanceSeason(nk, ctx.env, logger);
    createBoards(nk);
    // A service without its pool still serves: the next load tries again.
    try {
      seedStarterPool(ctx, logger, nk);
    } catch (e) {
      logger.error("starter pool not stored: %v", e && (e as { message?: unknown }).message ? (e as { message: unknown }).message : e);
    }
  }
  logger.info("kestrel module loaded");
}
