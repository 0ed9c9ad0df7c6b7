// Replays: the compressed file a player's launcher kept of a game, one per player and game.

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

// Anyone who may read the game's history may watch it: the first replay kept.
function rpcReplayDownload(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  var game = readGame(nk, p.game_id as string);
  if (!game) return refuse("not_found", 5);
  if (!game.replays || !game.replays.length) return refuse("not_found", 5);
  var data = blobGet(nk, ctx, replayKey(game.game_id, game.replays[0]), 0, REPLAY_MAX_BYTES);
  if (data === null) return refuse("not_found", 5);
  return JSON.stringify({ data: data });
}
