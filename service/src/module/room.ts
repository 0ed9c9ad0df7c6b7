// The room match handler: Nakama calls these with the match state; the rules live in rules.ts and roomops.ts.

interface RoomMatch {
  room: Room;
  presences: { [userId: string]: nkruntime.Presence };
  gone: { [userId: string]: number }; // when a member's socket went away
  creator: string;
  created: number;
  node: string;
  label: string;
  lobbyAt: number; // when the lobby last heard of this room
  lobbyDue: boolean; // the label changed since
  checked: number; // last look at the running game's record
  graceMs: number;
  emptyMs: number;
  inviteMs: number;
  linesSent: number; // chat lines every member has been sent
  silenceMs: number; // a game's players fall silent after this long without a sign
  lapseMs: number; // the first wait of a player who let a ranked match lapse
  joinFiles: { [userId: string]: string }; // the digest a join attempt brought, until the join
}

var MESSAGE_BYTES = 16 * 1024;
// Lobby watchers hear of a room at most once a second, as Nakama's own listing takes label changes
// in one batch a second: a burst of joins and set-up changes is one line, the newest state.
var LOBBY_EVERY_MS = 1000;

function envNumber(ctx: nkruntime.Context, key: string, fallback: number): number {
  var v = ctx.env && ctx.env[key];
  var n = v ? Number(v) : NaN;
  return n > 0 ? n : fallback;
}

function sendTo(d: nkruntime.MatchDispatcher, op: number, body: unknown, to: nkruntime.Presence[] | null): void {
  if (to && to.length === 0) return;
  d.broadcastMessage(op, JSON.stringify(body), to, null, true);
}

function presencesOf(m: RoomMatch, userIds?: string[]): nkruntime.Presence[] {
  var out: nkruntime.Presence[] = [];
  for (var id in m.presences) {
    if (!Object.prototype.hasOwnProperty.call(m.presences, id)) continue;
    if (!userIds || userIds.indexOf(id) >= 0) out.push(m.presences[id]);
  }
  return out;
}

// Sends the whole state to every member (the chat log only to `withChat`), and the label
// to the lobby when it changed.
function publish(nk: nkruntime.Nakama, d: nkruntime.MatchDispatcher, m: RoomMatch, withChat?: string[]): void {
  m.room.seq++;
  var chatTo = withChat || [];
  var all = presencesOf(m);
  var plain: nkruntime.Presence[] = [];
  var full: nkruntime.Presence[] = [];
  for (var i = 0; i < all.length; i++) (chatTo.indexOf(all[i].userId) >= 0 ? full : plain).push(all[i]);
  sendLines(d, m, plain);
  sendTo(d, Op.State, roomView(m.room, false), plain);
  sendTo(d, Op.State, roomView(m.room, true), full);
  updateLabel(d, m);
}

// Chat lines added since the last send (joins, leaves, host changes, players' lines) go to
// `to` one by one; members given the whole log have them in it.
function sendLines(d: nkruntime.MatchDispatcher, m: RoomMatch, to: nkruntime.Presence[]): void {
  var fresh = Math.min(m.room.lines - m.linesSent, m.room.chat.length);
  m.linesSent = m.room.lines;
  for (var i = m.room.chat.length - fresh; i < m.room.chat.length; i++) sendTo(d, Op.ChatMessage, m.room.chat[i], to);
}

function updateLabel(d: nkruntime.MatchDispatcher, m: RoomMatch): void {
  var label = roomLabel(m.room);
  if (label === m.label) return;
  m.label = label;
  d.matchLabelUpdate(label);
  m.lobbyDue = true;
}

// Called at the end of each tick, so that every change of the tick is in the one line.
function lobbyFlush(nk: nkruntime.Nakama, m: RoomMatch, now: number): void {
  if (!m.lobbyDue || now - m.lobbyAt < LOBBY_EVERY_MS) return;
  m.lobbyAt = now;
  // A change the feed refused goes again with the next window.
  m.lobbyDue = !lobbySend(nk, m.node, { id: m.room.id, label: m.label });
}

function closeRoom(nk: nkruntime.Nakama, d: nkruntime.MatchDispatcher, m: RoomMatch, reason: string): null {
  m.room.phase = "closed";
  if (m.room.mode !== "ranked") releaseRoom(nk, m.creator, m.room.id);
  sendTo(d, Op.RoomClosed, { reason: reason }, presencesOf(m));
  lobbySend(nk, m.node, { id: m.room.id, closed: true });
  return null;
}

var matchInit: nkruntime.MatchHandler["matchInit"] = function (ctx, _logger, nk, params) {
  var room = newRoom(ctx.matchId || "", params.room as Parameters<typeof newRoom>[1]);
  if (typeof params.creator === "string") room.host_id = params.creator;
  if (isArray(params.invited)) {
    for (var i = 0; i < params.invited.length; i++) room.invited.push(String(params.invited[i]));
  }
  if (typeof params.queue === "string") room.queue = params.queue;
  if (isArray(params.teams)) {
    for (var t = 0; t < params.teams.length && t < room.slots.length; t++) room.slots[t].team = Number(params.teams[t]);
  }
  var now = Date.now();
  var m: RoomMatch = {
    room: room,
    presences: {},
    gone: {},
    creator: room.host_id,
    created: now,
    node: ctx.node,
    label: roomLabel(room),
    // The lobby learns of the room with its first tick, before anyone is in it.
    lobbyAt: now - LOBBY_EVERY_MS,
    lobbyDue: true,
    checked: now,
    graceMs: envNumber(ctx, "KEST_ROOM_GRACE_MS", 30000),
    emptyMs: envNumber(ctx, "KEST_ROOM_EMPTY_MS", 60000),
    inviteMs: envNumber(ctx, "KEST_INVITE_MS", 600000),
    linesSent: 0,
    silenceMs: envNumber(ctx, "KEST_GAME_SILENCE_MS", SILENCE_MS),
    lapseMs: envNumber(ctx, "KEST_LAPSE_WAIT_MS", LAPSE_WAIT_MS),
    joinFiles: {},
  };
  if (room.mode === "ranked") room.deadline = now + envNumber(ctx, "KEST_MATCH_ACCEPT_MS", 20000);
  return { state: m, tickRate: 10, label: m.label };
};

var matchJoinAttempt: nkruntime.MatchHandler["matchJoinAttempt"] = function (
  _ctx,
  _logger,
  _nk,
  _d,
  _tick,
  state,
  presence,
  metadata,
) {
  var m = state as RoomMatch;
  var password = typeof metadata.password === "string" ? metadata.password : "";
  var build = typeof metadata.build === "string" ? metadata.build : "";
  // A malformed digest is refused rather than taken as none: it could only be a broken client.
  var files = readFiles(metadata.files);
  if (files === null) return { state: m, accept: false, rejectMessage: "invalid_request" };
  var refusal = joinRefusal(m.room, presence.userId, password, build, Date.now());
  if (refusal) return { state: m, accept: false, rejectMessage: refusal };
  m.joinFiles[presence.userId] = files;
  return { state: m, accept: true };
};

var matchJoin: nkruntime.MatchHandler["matchJoin"] = function (_ctx, _logger, nk, d, _tick, state, presences) {
  var m = state as RoomMatch;
  var now = Date.now();
  var joined: string[] = [];
  for (var i = 0; i < presences.length; i++) {
    var p = presences[i];
    var was = memberOf(m.room, p.userId);
    m.presences[p.userId] = p;
    delete m.gone[p.userId];
    // An invitation lets its user in once.
    delete m.room.passes[p.userId];
    addMember(m.room, p.userId, p.username, now, m.joinFiles[p.userId]);
    delete m.joinFiles[p.userId];
    if (!was && !memberOf(m.room, m.room.host_id) && p.userId === m.creator) m.room.host_id = p.userId;
    joined.push(p.userId);
  }
  publish(nk, d, m, joined);
  return { state: m };
};

var matchLeave: nkruntime.MatchHandler["matchLeave"] = function (_ctx, _logger, nk, d, _tick, state, presences) {
  var m = state as RoomMatch;
  var now = Date.now();
  var changed = false;
  for (var i = 0; i < presences.length; i++) {
    var p = presences[i];
    var held = m.presences[p.userId];
    if (!held || held.sessionId !== p.sessionId) continue;
    delete m.presences[p.userId];
    var member = memberOf(m.room, p.userId);
    if (!member) continue;
    // A dropped socket keeps the seat for the grace period.
    member.connected = false;
    m.gone[p.userId] = now;
    changed = true;
  }
  if (changed) publish(nk, d, m);
  return { state: m };
};

// Removes a member for good and tells the room; answers null when the room closes.
function dropMember(
  nk: nkruntime.Nakama,
  d: nkruntime.MatchDispatcher,
  m: RoomMatch,
  userId: string,
  system: string,
): RoomMatch | null {
  var p = m.presences[userId];
  delete m.presences[userId];
  delete m.gone[userId];
  var left = removeMember(m.room, userId, Date.now(), system);
  if (p) d.matchKick([p]);
  if (!left && m.room.phase === "open") return closeRoom(nk, d, m, "empty");
  m.room.revision++;
  publish(nk, d, m);
  return m;
}

var matchLoop: nkruntime.MatchHandler["matchLoop"] = function (_ctx, logger, nk, d, _tick, state, messages) {
  var m = state as RoomMatch;
  // Closed outside the loop (its game ended by a signal): the match ends now.
  if (m.room.phase === "closed") return null;
  var now = Date.now();
  for (var i = 0; i < messages.length; i++) {
    var msg = messages[i];
    var sender = msg.sender;
    var refuse = function (code: string) {
      sendTo(d, Op.Error, { op: msg.opCode, code: code }, [sender]);
    };
    // Only the member's current socket speaks for it. A leave sent just before the socket left
    // the match may arrive after it: it still counts.
    var held = m.presences[sender.userId];
    var lateLeave = msg.opCode === Op.Leave && !held && m.gone[sender.userId] !== undefined;
    if (!lateLeave && (!held || held.sessionId !== sender.sessionId)) {
      refuse("not_in_room");
      continue;
    }
    if (msg.data && msg.data.byteLength > MESSAGE_BYTES) {
      refuse("invalid_request");
      continue;
    }
    var body: unknown = {};
    try {
      // binaryToString throws for bytes that are no UTF-8.
      var text = msg.data && msg.data.byteLength ? nk.binaryToString(msg.data) : "";
      if (text !== "") body = JSON.parse(text);
    } catch (_e) {
      refuse("invalid_request");
      continue;
    }
    if (msg.opCode === Op.Settings && isObject(body) && typeof body.map === "string") body = withStoredMap(nk, body);
    var out = applyOp(m.room, sender.userId, msg.opCode, body, now);
    if (out.error) {
      refuse(out.error);
      continue;
    }
    if (out.left || out.kicked) {
      var who = (out.left || out.kicked) as string;
      if (out.kicked) {
        var kickedPresence = m.presences[who];
        if (kickedPresence) sendTo(d, Op.Kicked, {}, [kickedPresence]);
        delete m.presences[who];
        delete m.gone[who];
        if (kickedPresence) d.matchKick([kickedPresence]);
        m.room.revision++;
        publish(nk, d, m);
        continue;
      }
      // The host walking out of an open room closes it for everyone.
      if (who === m.room.host_id && m.room.phase === "open" && m.room.members.length > 1) {
        return closeRoom(nk, d, m, "host_left");
      }
      if (!dropMember(nk, d, m, who, "left")) return null;
      continue;
    }
    if (out.start) {
      var startBody = body as { build?: unknown; map_sha256?: unknown };
      var reasons = startBlockers(
        m.room,
        typeof startBody.build === "string" ? startBody.build : "",
        typeof startBody.map_sha256 === "string" ? startBody.map_sha256 : "",
      );
      if (reasons.length) {
        var rejected: { [key: string]: unknown } = { reasons: reasons };
        if (reasons.indexOf("files_mismatch") >= 0) rejected.files_differ = filesDiffer(m.room);
        sendTo(d, Op.StartRejected, rejected, [sender]);
        continue;
      }
      startGame(nk, logger, d, m);
      continue;
    }
    if (out.chat) sendLines(d, m, presencesOf(m));
    if (out.sync) {
      sendTo(d, Op.State, roomView(m.room, true), [sender]);
    }
    // Nothing to change: the sender still sees its request answered by a newer state.
    if (out.same) {
      m.room.seq++;
      sendTo(d, Op.State, roomView(m.room, false), [sender]);
    }
    if (out.changed) {
      if (out.setup) m.room.revision++;
      publish(nk, d, m);
    }
  }
  if (rankedStartDue(m.room)) startGame(nk, logger, d, m);
  var kept = tickTimers(nk, d, m, now);
  if (kept) lobbyFlush(nk, kept, now);
  return kept ? { state: kept } : null;
};

// A map the service holds is described by its own record, not by the sender's copy.
function withStoredMap(nk: nkruntime.Nakama, body: { [key: string]: unknown }): { [key: string]: unknown } {
  if (!DIGEST_FORM.test(body.map as string)) return body;
  var found = nk.storageRead([{ collection: "maps", key: body.map as string, userId: SYSTEM_USER }]);
  if (!found.length) return body;
  var out: { [key: string]: unknown } = {};
  for (var k in body) if (Object.prototype.hasOwnProperty.call(body, k)) out[k] = body[k];
  for (var f = 0; f < MAP_FIELDS.length; f++) out[MAP_FIELDS[f]] = found[0].value[MAP_FIELDS[f]];
  return out;
}

// Seats kept past their grace period are given up; an empty room closes.
function tickTimers(nk: nkruntime.Nakama, d: nkruntime.MatchDispatcher, m: RoomMatch, now: number): RoomMatch | null {
  if (m.room.phase === "connecting") {
    m.room.phase = "playing";
    publish(nk, d, m);
  }
  // Players who went silent: the room settles its game once they ran out of time. A player
  // whose socket is still here is alive, whatever its engine says: the record hears of it at
  // most once per sign interval, and the room looks often enough to keep it fresh.
  if (m.room.phase === "playing" && now - m.checked > Math.min(5000, Math.floor(m.silenceMs / 8))) {
    m.checked = now;
    // Settled here, if due, without a signal: this is the room.
    var out = updateGame(nk, m.room.game_id, function (g, at) {
      var marked = false;
      var every = signWriteMs(g);
      for (var p = 0; p < g.players.length; p++) {
        var player = g.players[p];
        if (player.report !== undefined || !m.presences[player.user_id] || at - (player.present || 0) < every) continue;
        player.present = at;
        marked = true;
      }
      return marked || settleDue(g, at);
    });
    var game = out ? out.game : null;
    if ((!game || game.status !== "running") && gameEnded(nk, d, m, game ? game.status : "aborted")) return null;
  }
  for (var id in m.gone) {
    if (!Object.prototype.hasOwnProperty.call(m.gone, id)) continue;
    if (now - m.gone[id] < m.graceMs || m.room.phase !== "open") continue;
    if (!dropMember(nk, d, m, id, "timed_out")) return null;
  }
  if (m.room.mode === "ranked" && m.room.phase === "open" && m.room.deadline && now > m.room.deadline) {
    var missing = rankedMissing(m.room);
    if (missing.length) {
      // Those who let the match lapse wait before their next search.
      for (var l = 0; l < missing.length; l++) {
        try {
          recordLapse(nk, missing[l], now, m.lapseMs);
        } catch (_e) {
          // The room closes all the same; the next lapse counts again.
        }
      }
      return closeRoom(nk, d, m, "match_declined");
    }
    m.room.deadline = 0;
  }
  if (m.room.members.length === 0 && m.room.phase === "open" && now - m.created > m.emptyMs) {
    return closeRoom(nk, d, m, "empty");
  }
  // A creator who never came: the first member hosts.
  if (m.room.members.length && !memberOf(m.room, m.room.host_id) && now - m.created > m.graceMs) {
    m.room.host_id = m.room.members[0].user_id;
    addChat(m.room, { at: now, system: "host_changed", text: m.room.members[0].name });
    publish(nk, d, m);
  }
  return m;
}

function rankedMissing(room: Room): string[] {
  var out: string[] = [];
  for (var i = 0; i < room.invited.length; i++) if (!memberOf(room, room.invited[i])) out.push(room.invited[i]);
  return out;
}

function startGame(nk: nkruntime.Nakama, logger: nkruntime.Logger, d: nkruntime.MatchDispatcher, m: RoomMatch): void {
  var gameId = nk.uuidv4();
  m.room.phase = "connecting";
  m.room.game_id = gameId;
  try {
    createGame(nk, m.room, Date.now(), m.node, m.silenceMs);
  } catch (e) {
    logger.error("room %s: game record failed: %v", m.room.id, e);
    m.room.phase = "open";
    m.room.game_id = "";
    addChat(m.room, { at: Date.now(), system: "start_failed", text: "" });
    publish(nk, d, m);
    return;
  }
  // Once a game starts, nobody is waited for any more: the accept deadline is over.
  m.room.deadline = 0;
  addChat(m.room, { at: Date.now(), system: "game_started", text: m.room.name });
  sendTo(d, Op.GameStarted, { game_id: gameId }, presencesOf(m));
  publish(nk, d, m);
}

// The room's game is settled: back to set-up, with every ready mark cleared. A ranked room
// closes instead: another game in it would be a rated game the queue never made.
// Answers whether the room closed.
function gameEnded(nk: nkruntime.Nakama, d: nkruntime.MatchDispatcher, m: RoomMatch, status: string): boolean {
  sendTo(d, Op.GameEnded, { game_id: m.room.game_id, status: status, code: "", message: "" }, presencesOf(m));
  if (m.room.mode === "ranked") {
    closeRoom(nk, d, m, "game_over");
    return true;
  }
  m.room.phase = "open";
  m.room.ready = {};
  m.room.revision++;
  publish(nk, d, m);
  return false;
}

// Signals: "ended" from the settlement of the room's game, "invite" from "room.invite".
var matchSignal: nkruntime.MatchHandler["matchSignal"] = function (_ctx, _logger, nk, d, _tick, state, data) {
  var m = state as RoomMatch;
  var signal: { kind?: string; game_id?: string; status?: string; from?: string; to?: string } = {};
  try {
    signal = JSON.parse(data);
  } catch (_e) {
    return { state: m, data: "invalid" };
  }
  if (signal.kind === "ended" && signal.game_id === m.room.game_id && m.room.phase !== "open") {
    gameEnded(nk, d, m, signal.status || "finished");
    return { state: m, data: "ok" };
  }
  // Only a member's invitation opens the door, and only while the room can take players.
  if (signal.kind === "invite" && typeof signal.from === "string" && typeof signal.to === "string") {
    if (m.room.phase === "closed" || !memberOf(m.room, signal.from)) return { state: m, data: "not_member" };
    var now = Date.now();
    grantPass(m.room, signal.to, now + m.inviteMs, now);
    return { state: m, data: "ok" };
  }
  return { state: m, data: "ignored" };
};

var matchTerminate: nkruntime.MatchHandler["matchTerminate"] = function (_ctx, _logger, nk, d, _tick, state) {
  var m = state as RoomMatch;
  closeRoom(nk, d, m, "server_shutdown");
  return { state: m };
};
