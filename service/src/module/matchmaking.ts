// Ranked matchmaking on Nakama's own matchmaker. The page sends query "*" and counts 2-2 for
// every queue; the before-hook rewrites each ticket into the service's terms (queue, build,
// game files, the stored rating and the queue's size), and the matched hook makes the ranked room.

var TEAM_SIZES: { [queue: string]: number } = { "1v1": 2, "2v2": 4 };

// Rating distance a pair must be within, and the closer distance matched first. Nakama never
// widens a ticket's query while it waits, so the one window has to let a small queue match:
// 400 is about a newcomer's uncertainty (sigma 25/3, 333 shown) with a margin, and two
// newcomers 400 apart still expect about 2:1, a game worth playing. Settled players that far
// apart are lopsided, so Nakama's score (one point per optional term met) puts tickets within
// 100 first whenever there are any.
var MM_WINDOW = 400;
var MM_NEAR = 100;

// Additions to the matchmaker per user: a search, a cancel and a search again, a reconnection's
// search again are a few a minute; past this it is a flood. (What keeps a player from hitting
// one victim again and again is the wait after a lapse, below.)
var MM_ADDS_BURST = 20;
var MM_ADDS_PER_MINUTE = 60;

// A found match the player let lapse (declined, or never came to the room) costs a wait before
// the next search: KEST_LAPSE_WAIT_MS the first time, doubling with each lapse up to 32 times
// that. Lapses older than LAPSE_MEMORY_MS are forgotten. Kept under the player, who may read it
// (`until`, when the next search is let in).
var LAPSES = "matchmaking";
var LAPSE_KEY = "lapses";
var LAPSE_WAIT_MS = 60000;
var LAPSE_DOUBLINGS = 5;
var LAPSE_MEMORY_MS = 6 * 3600 * 1000;

function recordLapse(nk: nkruntime.Nakama, userId: string, now: number, firstWaitMs: number): void {
  updateStorage(nk, [{ collection: LAPSES, key: LAPSE_KEY, userId: userId }], function (found) {
    var held = foundObject(found, LAPSES, LAPSE_KEY, userId);
    var before = held ? held.value : {};
    var count = isInt(before.count, 1, 1000) && typeof before.at === "number" && now - before.at < LAPSE_MEMORY_MS ? (before.count as number) : 0;
    count++;
    var wait = firstWaitMs * Math.pow(2, Math.min(count - 1, LAPSE_DOUBLINGS));
    var value = { count: count, at: now, wait_ms: wait, until: now + wait };
    return { writes: [{ collection: LAPSES, key: LAPSE_KEY, userId: userId, value: value, permissionRead: 1, permissionWrite: 0 }], result: null };
  });
}

// The rating a player carries into a queue: the service's own, never the client's number.
function storedRating(nk: nkruntime.Nakama, userId: string, queue: string): number {
  var found = nk.storageRead([{ collection: RATINGS, key: queue, userId: userId }]);
  return readRating(found.length ? found[0].value : undefined, currentSeason(nk)).rating;
}

// The ticket's query: same pool (queue and build), rating within the window. Every ticket of a
// queue uses the same window, so A's query holds B exactly when B's holds A, which Nakama
// checks in both directions when `matchmaker.rev_precision` is on.
function ticketQuery(pool: string, rating: number): string {
  return (
    "+properties.pool:" + pool +
    " +properties.rating:>=" + (rating - MM_WINDOW) +
    " +properties.rating:<=" + (rating + MM_WINDOW) +
    " properties.rating:>=" + (rating - MM_NEAR) +
    " properties.rating:<=" + (rating + MM_NEAR)
  );
}

// Nakama's realtime before-hook for "MatchmakerAdd": the ticket the client sent is replaced by
// the service's, whatever its query, counts and properties said.
function beforeMatchmakerAdd(
  ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  nk: nkruntime.Nakama,
  envelope: nkruntime.EnvelopeMatchmakerAdd,
): nkruntime.EnvelopeMatchmakerAdd {
  var add = envelope && envelope.matchmakerAdd;
  if (!isObject(add) || !ctx.userId) return refuse("invalid_request");
  var strings = isObject(add.stringProperties) ? add.stringProperties : {};
  var queue = strings.queue;
  var build = strings.build;
  if (typeof queue !== "string" || !Object.prototype.hasOwnProperty.call(TEAM_SIZES, queue)) return refuse("invalid_queue");
  if (!isText(build, 1, 64)) return refuse("build_mismatch");
  // The game files digest as a join reports it; none (an older launcher) pairs only with none.
  var files = readFiles(strings.files);
  if (files === null) return refuse("invalid_request");
  var now = Date.now();
  if (!takeToken(nk, "mm.add." + ctx.userId, MM_ADDS_BURST, MM_ADDS_PER_MINUTE, now)) return refuse("rate_limited", 8);
  var lapses = nk.storageRead([{ collection: LAPSES, key: LAPSE_KEY, userId: ctx.userId }]);
  if (lapses.length && typeof lapses[0].value.until === "number" && now < lapses[0].value.until) return refuse("queue_wait", 9);
  var size = TEAM_SIZES[queue];
  var rating = storedRating(nk, ctx.userId, queue);
  add.minCount = size;
  add.maxCount = size;
  add.countMultiple = null;
  // Queue and build as one plain word. Nakama indexes properties without term positions, so a
  // quoted term never finds one; a bare term takes no spaces or operators unescaped, turns "*"
  // and "?" into wildcards whatever the escaping, and a build that reads as a date is indexed
  // as a date. The build's digest has none of these.
  // Players of different game files are never paired: their game would desync.
  var pool = queue + "_" + nk.sha256Hash(build as string) + "_" + (files || "none");
  add.query = ticketQuery(pool, rating);
  add.stringProperties = { queue: queue, build: build as string, files: files, pool: pool };
  add.numericProperties = { rating: rating };
  return envelope;
}

// The official maps that seat a ranked group of `size`: as many starts at least. Stops once
// `most` are found (0: all).
function rankedMaps(nk: nkruntime.Nakama, size: number, most: number): MapRecord[] {
  var fits: MapRecord[] = [];
  var cursor = "";
  for (var pages = 0; pages < 20; pages++) {
    var page = nk.storageList(SYSTEM_USER, "maps", 100, cursor);
    var objects = page.objects || [];
    for (var i = 0; i < objects.length; i++) {
      var record = readMapRecord(objects[i].value);
      if (record && objects[i].value.official === true && record.players >= size) fits.push(record);
      if (most && fits.length >= most) return fits;
    }
    if (!page.cursor) break;
    cursor = page.cursor;
  }
  return fits;
}

// A ranked map: an official map of the pool that seats the group, picked at random.
function rankedMap(nk: nkruntime.Nakama, size: number): MapRecord | null {
  var fits = rankedMaps(nk, size, 0);
  return fits.length ? fits[Math.floor(Math.random() * fits.length)] : null;
}

// The queues whose groups some official map seats: ranked play in the others finds no room.
function rankedQueues(nk: nkruntime.Nakama): string[] {
  var open: string[] = [];
  for (var queue in TEAM_SIZES) {
    if (Object.prototype.hasOwnProperty.call(TEAM_SIZES, queue) && rankedMaps(nk, TEAM_SIZES[queue], 1).length) open.push(queue);
  }
  return open;
}

// Seats of a ranked group: 1v1 as matched; 2v2 as two teams of equal strength, the best
// with the worst.
function rankedSeats(entries: { userId: string; rating: number }[]): { userId: string; team: number }[] {
  if (entries.length !== 4) return [{ userId: entries[0].userId, team: -1 }, { userId: entries[1].userId, team: -1 }];
  var sorted = entries.slice().sort(function (a, b) {
    return b.rating - a.rating;
  });
  return [
    { userId: sorted[0].userId, team: 0 },
    { userId: sorted[1].userId, team: 1 },
    { userId: sorted[2].userId, team: 1 },
    { userId: sorted[3].userId, team: 0 },
  ];
}

// Nakama's matchmaker found a group: make its ranked room and answer the room's id.
function matchmakerMatched(
  _ctx: nkruntime.Context,
  logger: nkruntime.Logger,
  nk: nkruntime.Nakama,
  matches: nkruntime.MatchmakerResult[],
): string | void {
  if (!matches.length) return;
  var queue = matches[0].properties.queue;
  var build = matches[0].properties.build;
  var files = matches[0].properties.files;
  var size = TEAM_SIZES[String(queue)];
  if (!size || matches.length !== size) return;
  var entries: { userId: string; rating: number }[] = [];
  var seen: { [userId: string]: boolean } = {};
  for (var i = 0; i < matches.length; i++) {
    var m = matches[i];
    // Groups of mixed queues, builds or game files, or one player twice (two sessions), are not played.
    if (m.properties.queue !== queue || m.properties.build !== build || m.properties.files !== files || seen[m.presence.userId]) return;
    seen[m.presence.userId] = true;
    entries.push({ userId: m.presence.userId, rating: storedRating(nk, m.presence.userId, String(queue)) });
  }
  var map = rankedMap(nk, size);
  if (!map) {
    logger.warn("ranked %s: no official map seats %v players", queue, size);
    return;
  }
  var seats = rankedSeats(entries);
  var invited: string[] = [];
  var teams: number[] = [];
  for (var s = 0; s < seats.length; s++) {
    invited.push(seats[s].userId);
    teams.push(seats[s].team);
  }
  return nk.matchCreate(ROOM_MODULE, {
    creator: invited[0],
    invited: invited,
    teams: teams,
    queue: String(queue),
    room: {
      name: "Ranked " + queue,
      mode: "ranked",
      game_mode: size === 4 ? 9 : 1,
      password: "",
      build: String(build),
      map: map,
      capacity: size,
    },
  });
}
