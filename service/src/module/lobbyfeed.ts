// The lobby's feed: one match a node gathers the rooms' listing changes and sends the node's
// lobby watchers every change of the last second in one line, {"rooms": [{id, label} or
// {id, closed: true}, ...]}. Sent by each room itself, a burst of rooms meets a crowd of
// watchers with a message per room change per watcher, more than Nakama's outgoing queues hold
// (it drops the sockets whose queue fills).

var FEED_MODULE = "lobby.feed";
var FEED_COLLECTION = "lobby";
// One line a second at most, however many rooms change.
var FEED_TICK_RATE = 1;
// Rooms one line carries at most; the rest go with the next tick.
var FEED_LINE_ROOMS = 500;
var FEED_ID_CHARS = 128;
var FEED_LABEL_CHARS = 4096;

interface LobbyUpdate {
  id: string;
  label?: string;
  closed?: boolean;
}

interface FeedState {
  pending: { [id: string]: LobbyUpdate };
  ended: boolean;
}

var feedInit: nkruntime.MatchHandler["matchInit"] = function () {
  var state: FeedState = { pending: {}, ended: false };
  // An empty label: the room listing reads only room labels.
  return { state: state, tickRate: FEED_TICK_RATE, label: "" };
};

var feedJoinAttempt: nkruntime.MatchHandler["matchJoinAttempt"] = function (_ctx, _logger, _nk, _d, _tick, state) {
  return { state: state, accept: false, rejectMessage: "not_a_room" };
};

var feedJoin: nkruntime.MatchHandler["matchJoin"] = function (_ctx, _logger, _nk, _d, _tick, state) {
  return { state: state };
};

var feedLeave: nkruntime.MatchHandler["matchLeave"] = function (_ctx, _logger, _nk, _d, _tick, state) {
  return { state: state };
};

var feedLoop: nkruntime.MatchHandler["matchLoop"] = function (_ctx, _logger, nk, _d, _tick, state) {
  var s = state as FeedState;
  if (s.ended) return null;
  var ids = Object.keys(s.pending);
  var rooms: LobbyUpdate[] = [];
  var rest: { [id: string]: LobbyUpdate } = {};
  for (var i = 0; i < ids.length; i++) {
    var u = s.pending[ids[i]];
    if (i >= FEED_LINE_ROOMS) rest[ids[i]] = u;
    // Fresh objects: Nakama keeps the state as Go maps, whose keys come out in any order.
    else rooms.push(u.closed ? { id: u.id, closed: true } : { id: u.id, label: u.label });
  }
  s.pending = rest;
  if (rooms.length) nk.streamSend(LOBBY_STREAM, JSON.stringify({ rooms: rooms }), null, true);
  return { state: s };
};

// A room's change, from lobbySend; "end" from a room that made a second feed by a race.
var feedSignal: nkruntime.MatchHandler["matchSignal"] = function (_ctx, _logger, _nk, _d, _tick, state, data) {
  var s = state as FeedState;
  // Nakama wants a state back from a signal: the feed ends with its next tick.
  if (data === "end" || s.ended) {
    s.ended = true;
    return { state: s, data: "ended" };
  }
  var u: { [key: string]: unknown } = {};
  try {
    u = JSON.parse(data);
  } catch (_e) {
    return { state: s, data: "invalid" };
  }
  if (!isText(u.id, 1, FEED_ID_CHARS)) return { state: s, data: "invalid" };
  var id = u.id as string;
  // The newest word on a room stands; an earlier one still waiting is moot.
  delete s.pending[id];
  if (u.closed === true) s.pending[id] = { id: id, closed: true };
  else if (isText(u.label, 1, FEED_LABEL_CHARS)) s.pending[id] = { id: id, label: u.label as string };
  else return { state: s, data: "invalid" };
  return { state: s, data: "ok" };
};

var feedTerminate: nkruntime.MatchHandler["matchTerminate"] = function (_ctx, _logger, _nk, _d, _tick, state) {
  return { state: state };
};

// The feed of `node`: the node's cache, else the one kept in storage while it runs, else a new
// one. Two rooms that make one at once: the first written stays, the other ends its own.
function lobbyFeedId(nk: nkruntime.Nakama, node: string, cached: boolean): string {
  var cacheKey = "lobby.feed." + node;
  if (cached) {
    var held = nk.localcacheGet(cacheKey);
    if (typeof held === "string" && held) return held;
  }
  var key = { collection: FEED_COLLECTION, key: "feed." + node, userId: SYSTEM_USER };
  var found = nk.storageRead([key]);
  var id = found.length && typeof found[0].value.id === "string" ? (found[0].value.id as string) : "";
  if (!id || !nk.matchGet(id)) {
    var made = nk.matchCreate(FEED_MODULE, {});
    try {
      nk.storageWrite([
        {
          collection: key.collection,
          key: key.key,
          userId: SYSTEM_USER,
          value: { id: made },
          version: found.length ? found[0].version : "*",
          permissionRead: 0,
          permissionWrite: 0,
        },
      ]);
      id = made;
    } catch (_e) {
      try {
        nk.matchSignal(made, "end");
      } catch (_e2) {
        // Already gone: nothing to end.
      }
      var again = nk.storageRead([key]);
      id = again.length && typeof again[0].value.id === "string" ? (again[0].value.id as string) : "";
    }
  }
  if (id) nk.localcachePut(cacheKey, id);
  return id;
}

// Hands a room's change to its node's feed; answers whether the feed took it. A feed that ended
// (a restart) is found or made again once. A busy feed (its signal queue full) refuses: the
// room tries again later.
function lobbySend(nk: nkruntime.Nakama, node: string, update: LobbyUpdate): boolean {
  var line = JSON.stringify(update);
  for (var attempt = 0; attempt < 2; attempt++) {
    try {
      var id = lobbyFeedId(nk, node, attempt === 0);
      if (id && nk.matchSignal(id, line) === "ok") return true;
    } catch (_e) {
      // The cached feed is gone, or busy: the second turn looks again.
    }
  }
  return false;
}
