// Replays: the compressed file a player's launcher kept of a game, one per player and game, all
// kept; one of them is served (servedReplay).

var REPLAY_MAX_BYTES = 2097152; // the launcher's own upload limit

function replayKey(gameId: string, userId: string): string {
  return "replays/" + gameId + "/" + userId + ".gz";
}

function rpcReplayUpload(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (typeof p.data !== "string" || p.data.length === 0) return refuse("invalid_request");
  if (p.data.length > Math.ceil((REPLAY_MAX_BYTES * 4) / 3)) refuse("invalid_replay");
  var game = readGame(nk, p.game_id as string);
  if (!game) return refuse("not_found", 5);
  var me = playerIn(game, ctx.userId);
  if (!me || me.spectator) return refuse("forbidden", 7);
  // Once per player: a second upload is ignored, not an error.
  if (game.replays && game.replays.indexOf(ctx.userId) >= 0) return "{}";
  var bytes = decodeB64Url(nk, p.data);
  if (!bytes) return refuse("invalid_replay");
  // The launcher sends gzip; anything else is no replay of ours.
  if (bytes.length < 18 || bytes[0] !== 0x1f || bytes[1] !== 0x8b) return refuse("invalid_replay");
  blobPut(nk, ctx, replayKey(game.game_id, ctx.userId), p.data);
  var userId = ctx.userId;
  changeGame(nk, game.game_id, function (g) {
    if (g.replays && g.replays.indexOf(userId) >= 0) return false;
    g.replays = (g.replays || []).concat([userId]);
    return true;
  });
  return "{}";
}

// A player's report that agrees with how the game settled for it, by preference: a winner's
// first, then a draw's, then a loser who owned the loss.
var AGREEING: { [outcome: string]: { report: string; rank: number } } = {
  win: { report: "won", rank: 0 },
  draw: { report: "draw", rank: 1 },
  loss: { report: "lost", rank: 2 },
};

// The replay everybody watches: every player's upload is kept, and the one served is from a
// player whose own report agrees with the settled outcome (the earliest of the best kind). While
// the game runs nothing is settled, so an upload made then cannot win by being first; a disputed,
// aborted or left game has no report to trust. Answers the uploader, or "".
function servedReplay(game: GameRecord): string {
  if (game.status !== "finished" || game.outcome !== "" || !game.replays) return "";
  var best = "";
  var bestRank = 3;
  for (var i = 0; i < game.replays.length; i++) {
    var p = playerIn(game, game.replays[i]);
    if (!p || p.done || !p.result || !Object.prototype.hasOwnProperty.call(AGREEING, p.result.outcome)) continue;
    var agreeing = AGREEING[p.result.outcome];
    if (p.report !== agreeing.report || agreeing.rank >= bestRank) continue;
    best = p.user_id;
    bestRank = agreeing.rank;
  }
  return best;
}

// Anyone who may read the game's history may watch it.
function rpcReplayDownload(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  var game = readGame(nk, p.game_id as string);
  if (!game) return refuse("not_found", 5);
  var uploader = servedReplay(game);
  if (!uploader) return refuse("not_found", 5);
  var data = blobGet(nk, ctx, replayKey(game.game_id, uploader), 0, REPLAY_MAX_BYTES);
  if (data === null) return refuse("not_found", 5);
  return JSON.stringify({ data: data });
}
