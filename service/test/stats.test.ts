// nakama-stack: own — it ranks the season's boards and counts the official map's plays.
import assert from "node:assert/strict";
import { gzipSync } from "node:zlib";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import vm from "node:vm";
import type { Client } from "@heroiclabs/nakama-js";
import { openDatabase } from "../src/host/db.js";
import { MODULE_FILE } from "../src/host/moduleload.js";
import type { Service } from "../src/host/service.js";
import { Inbox, keyOf, nodeOnly, officialMap, relayKey, signedIn, startTestService, type Player, type Received } from "./helpers.js";
import { makeMap, sha256 } from "./mapmaker.js";
import { assertWire } from "./wireshape.js";

const BUILD = "kest-4.0";
const MAP_FILE = makeMap({ name: "Ring" });
const MAP = { sha256: sha256(MAP_FILE) };

const sandbox: Received = vm.createContext({});
new vm.Script(readFileSync(MODULE_FILE, "utf8")).runInContext(sandbox);

// Storage as the module sees it, in a plain map: enough to settle and rate games in a table.
function memoryNk() {
  const objects = new Map<string, Received>();
  const id = (c: string, k: string, u: string) => `${c}\u0000${k}\u0000${u}`;
  return {
    objects,
    storageRead: (keys: Received[]) =>
      keys.flatMap((k) => (objects.has(id(k.collection, k.key, k.userId)) ? [{ ...k, value: JSON.parse(objects.get(id(k.collection, k.key, k.userId))) }] : [])),
    storageWrite: (ws: Received[]) => ws.forEach((w) => objects.set(id(w.collection, w.key, w.userId), JSON.stringify(w.value))),
    storageDelete: (ks: Received[]) => ks.forEach((k) => objects.delete(id(k.collection, k.key, k.userId))),
    storageList: () => ({ objects: [] }),
    leaderboardCreate: () => undefined,
    leaderboardRecordWrite: () => ({}),
    rating: (userId: string, queue = "1v1") => {
      const v = objects.get(id("ratings", queue, userId));
      return v ? JSON.parse(v) : undefined;
    },
  };
}

// A ranked game record with the given reports ("won", "lost", "draw", ...) and teams.
function rankedGame(reports: string[], teams: number[], queue = "1v1"): Received {
  return {
    game_id: "0".repeat(8) + "-0000-0000-0000-" + "0".repeat(12),
    room_id: "r",
    node: "local",
    build: BUILD,
    started_at: 1000,
    finished_at: 0,
    status: "running",
    outcome: "",
    mode: "ranked",
    queue,
    map_name: "Ring",
    map_sha256: MAP.sha256,
    game_mode: 1,
    options: {},
    slots: reports.map((_r, i) => ({ kind: "human", user_id: "u" + i, team: teams[i] })),
    players: reports.map((r, i) => ({ user_id: "u" + i, name: "p" + i, spectator: false, slot: i, secret: "s", seen: 0, report: r })),
    seed: 1,
  };
}

describe("rating updates", () => {
  // The game stored as running with every report in, then settled the way any call settles it.
  const settle = (nk: Received, game: Received) => {
    nk.storageWrite([{ collection: "games", key: game.game_id, userId: sandbox.SYSTEM_USER, value: game }]);
    const out = sandbox.updateGame(nk, game.game_id, () => true);
    assert.equal(out.settled, true);
    return JSON.parse(JSON.stringify(out.game));
  };
  const deltas = (g: Received) => g.players.map((p: Received) => p.rating_delta);

  it("moves winners up and losers down, by more for an upset, and not at all for an even draw", () => {
    const nk = memoryNk();
    const win = deltas(settle(nk, rankedGame(["won", "lost"], [-1, -1])));
    assert.ok(win[0] > 0);
    assert.equal(win[1], -win[0], "new players move by the same amount");
    assert.deepEqual([nk.rating("u0").rating, nk.rating("u1").rating], [1500 + win[0], 1500 + win[1]]);
    assert.ok(nk.rating("u0").sigma < 25 / 3, "a game makes the rating surer");

    // From there, the weaker one winning moves more than the favourite winning again.
    const copy = memoryNk();
    for (const [k, v] of nk.objects) copy.objects.set(k, v);
    const again = deltas(settle(copy, rankedGame(["won", "lost"], [-1, -1])));
    const upset = deltas(settle(nk, rankedGame(["lost", "won"], [-1, -1])));
    assert.ok(upset[1] > 0 && upset[0] < 0);
    assert.ok(upset[1] > again[0], `upset ${upset[1]} against ${again[0]}`);

    const fresh = memoryNk();
    assert.deepEqual(deltas(settle(fresh, rankedGame(["draw", "draw"], [-1, -1]))), [0, 0]);
    assert.deepEqual([fresh.rating("u0").draws, fresh.rating("u0").games], [1, 1]);
  });

  it("rates a team game per side, the less certain player moving more", () => {
    const nk = memoryNk();
    nk.storageWrite([{ collection: "ratings", key: "2v2", userId: "u0", value: { mu: 25, sigma: 3, rating: 1500, games: 40 } }]);
    const g = settle(nk, rankedGame(["won", "won", "lost", "lost"], [0, 0, 1, 1], "2v2"));
    const d = deltas(g);
    assert.ok(d[0] > 0 && d[1] > 0 && d[2] < 0 && d[3] < 0);
    assert.ok(d[1] > d[0], "the newcomer gains more than the settled player");
    assert.equal(d[2], d[3]);
  });

  it("changes no rating for a disputed or aborted game", () => {
    for (const [name, reports] of [["disputed", ["won", "won"]], ["aborted", ["cancel", ""]]] as const) {
      const nk = memoryNk();
      const g = settle(nk, rankedGame([...reports], [-1, -1]));
      assert.deepEqual(deltas(g), [undefined, undefined], name);
      assert.equal(nk.rating("u0"), undefined, name);
    }
  });

  it("moves the season forward from the operator's setting, never back", () => {
    const nk = memoryNk();
    const logger = { info: () => {} };
    assert.equal(sandbox.currentSeason(nk), 1);
    sandbox.advanceSeason(nk, { KEST_SEASON: "3" }, logger);
    assert.equal(sandbox.currentSeason(nk), 3);
    sandbox.advanceSeason(nk, { KEST_SEASON: "2" }, logger);
    sandbox.advanceSeason(nk, { KEST_SEASON: "soon" }, logger);
    assert.equal(sandbox.currentSeason(nk), 3);
    // A record of an earlier season starts over.
    assert.equal(sandbox.readRating({ mu: 40, sigma: 2, games: 9, season: 2 }, 3).rating, 1500);
  });
});

describe("replays, history, stats and leaderboards through nakama-js", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ matchmakerMs: 50, env: { KEST_MATCH_ACCEPT_MS: "2000", KEST_BOARD_MIN_GAMES: "2" } });
    ({ client, players } = await signedIn(service, 3));
    inboxes = await Promise.all(players.slice(0, 2).map((p) => Inbox.open(client, p.session)));
    await officialMap(service.nodes[0], client, players[0].session, MAP_FILE);
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  const rpc = async (p: Player, id: string, body: object = {}): Promise<Received> => (await client.rpc(p.session, id, body)).payload;

  // A ranked 1v1 between players 0 and 1, settled with player `winner` winning.
  async function rankedGame(winner: number): Promise<string> {
    await Promise.all(inboxes.map((i) => i.socket.addMatchmaker("*", 2, 2, { queue: "1v1", build: BUILD }, { rating: 1500 })));
    const matched = await Promise.all(inboxes.map((i) => i.next("matched")));
    const id = matched[0].match_id;
    for (const i of inboxes) await i.socket.joinMatch(id, undefined, { build: BUILD, password: "" });
    // Both joins answered; on a loaded stack the state that shows both may take a while.
    const state = await inboxes[0].op(id, 100, (s) => s.members.length === 2, 10_000);
    const host = players.findIndex((p) => p.id === state.host_id);
    const guest = 1 - host;
    // Both have the map and are ready: the ranked room starts by itself.
    for (const i of inboxes) i.send(id, 5, { sha256: MAP.sha256, status: "installed" });
    const seen = await inboxes[host].op(id, 100, (s) => Object.keys(s.map_status).length === 2, 10_000);
    for (const i of inboxes) i.send(id, 4, { ready: true, revision: seen.revision, build: BUILD, map_sha256: MAP.sha256 });
    const game = (await inboxes[guest].op(id, 105, () => true, 10_000)).game_id;
    for (const n of [0, 1]) {
      const spawn = await rpc(players[n], "game.spawn", { game_id: game, offline: true });
      const res = await fetch(relayKey(spawn.spawn_ini, "ServiceUrl") + "/v1/commands", {
        method: "POST",
        headers: { Authorization: "Bearer " + relayKey(spawn.spawn_ini, "Token"), "Content-Type": "application/json" },
        body: JSON.stringify({ request_id: "r" + n, operation: "finish", payload: { match_id: game, result: n === winner ? "won" : "lost" } }),
      });
      assert.equal(res.status, 200);
    }
    await inboxes[guest].op(id, 106, () => true, 10_000);
    for (const i of inboxes) await i.socket.leaveMatch(id);
    return game;
  }

  it("two ranked games move ratings, history, summary, standings and the leaderboard; replays travel between players", async () => {
    const [a, b, c] = players;
    // The season's boards are there from the start, before any rated game.
    for (const queue of ["1v1", "2v2"]) assertWire("LeaderboardPage", await rpc(c, "leaderboard.list", { queue }));
    const first = await rankedGame(0);
    const second = await rankedGame(0);

    const history = (await rpc(b, "stats.history", { user_id: a.id })).games;
    for (const g of history) {
      assertWire("Game", g);
      for (const p of g.players) assertWire("GamePlayer", p);
    }
    assert.deepEqual(history.map((g: Received) => g.game_id), [second, first], "newest first");
    assert.ok(history.every((g: Received) => g.rating_delta > 0 && g.has_replay === false));
    const older = (await rpc(a, "stats.history", { before: Date.parse(history[0].started_at), limit: 1 })).games;
    assert.deepEqual(older.map((g: Received) => g.game_id), [first]);

    const won = await rpc(a, "stats.summary");
    assertWire("Summary", won);
    assertWire("SummaryMap", won.maps[0]);
    assert.deepEqual([won.games, won.wins, won.losses, won.draws], [2, 2, 0, 0]);
    assert.deepEqual(won.maps, [{ map_sha256: MAP.sha256, map_name: "Ring", games: 2, wins: 2 }]);
    assert.ok(Number.isInteger(won.seconds) && won.seconds >= 0);
    // The map's library counts follow settled games.
    const library = await rpc(c, "map.library", { scope: "official", search: "ring" });
    assertWire("LibraryPage", library);
    const [ring] = library.maps;
    assertWire("LibraryMap", ring);
    assert.deepEqual([ring.plays, ring.unique_players], [2, 2]);
    assert.ok(Date.parse(ring.last_played_at) >= Date.parse(history[0].started_at));
    const lost = await rpc(c, "stats.summary", { user_id: b.id });
    assert.deepEqual([lost.games, lost.wins, lost.losses], [2, 0, 2]);

    const standings = await rpc(a, "stats.standings");
    assertWire("Standings", standings);
    const [sa] = standings.standings;
    assertWire("Standing", sa);
    const [sb] = (await rpc(a, "stats.standings", { user_id: b.id })).standings;
    assert.deepEqual([sa.queue, sa.rank, sa.wins, sa.losses, sa.games], ["1v1", 1, 2, 0, 2]);
    assert.deepEqual([sb.rank, sb.losses], [2, 2]);
    assert.equal(sa.rating - 1500, history[0].rating_delta + history[1].rating_delta);
    assert.ok(sb.rating < 1500);
    assert.deepEqual((await rpc(c, "stats.standings")).standings, []);

    const board = await rpc(b, "leaderboard.list", { queue: "1v1" });
    assertWire("LeaderboardPage", board);
    for (const r of [...board.records, ...board.me]) assertWire("LeaderboardRecord", r);
    assert.equal(board.season, 1);
    assert.deepEqual(board.records.map((r: Received) => [r.user_id, r.rank, r.rating, r.games, r.wins, r.losses]), [
      [a.id, 1, sa.rating, 2, 2, 0],
      [b.id, 2, sb.rating, 2, 0, 2],
    ]);
    // A player's own row carries its rank: the boards rank their players.
    assert.deepEqual(board.me.map((r: Received) => [r.user_id, r.rank]), [[b.id, 2]]);
    assert.deepEqual((await rpc(c, "leaderboard.list", { queue: "1v1" })).me, []);
    assert.deepEqual((await rpc(c, "leaderboard.list", { queue: "2v2" })).records, []);
    assert.equal(await keyOf(client.rpc(c.session, "leaderboard.list", { queue: "1v1", limit: 101 })), "invalid_request");
    assert.equal(await keyOf(client.rpc(c.session, "leaderboard.list", { queue: "3v3" })), "invalid_request");

    // Signed out: the same ranking, no own row.
    const open = await fetch(`${service.nodes[0].url}/kest/leaderboard?queue=1v1&season=0&offset=1`);
    assert.equal(open.status, 200);
    const page = (await open.json()) as Received;
    assertWire("LeaderboardPage", page);
    assert.deepEqual([page.records.map((r: Received) => r.user_id), page.me, page.season], [[b.id], [], 1]);
    assert.equal((await fetch(`${service.nodes[0].url}/kest/leaderboard?queue=1v1&offset=-1`)).status, 400);

    // Replays: the winner's upload of the second game, watched by someone who was not there.
    const replay = gzipSync(Buffer.from('{"frames":[1,2,3]}'), { level: 9 });
    await rpc(a, "replay.upload", { game_id: second, data: replay.toString("base64url") });
    await rpc(a, "replay.upload", { game_id: second, data: gzipSync(Buffer.from("later")).toString("base64url") });
    const got = await rpc(c, "replay.download", { game_id: second });
    assert.ok(Buffer.from(got.data, "base64url").equals(replay), "the first upload stays");
    const after = (await rpc(b, "stats.history")).games;
    assert.deepEqual(after.map((g: Received) => g.has_replay), [true, false]);
    const refusals: [Player, object, string][] = [
      [c, { game_id: first, data: replay.toString("base64url") }, "forbidden"],
      [b, { game_id: first, data: Buffer.from("not gzip at all, just text").toString("base64url") }, "invalid_replay"],
      [b, { game_id: first, data: "a+b/" }, "invalid_replay"],
      [b, { game_id: first, data: "A".repeat(2_900_000) }, "invalid_replay"],
      [b, { game_id: "no-such-game", data: replay.toString("base64url") }, "not_found"],
    ];
    for (const [p, body, key] of refusals) assert.equal(await keyOf(client.rpc(p.session, "replay.upload", body)), key, key);
    assert.equal(await keyOf(client.rpc(c.session, "replay.download", { game_id: first })), "not_found");

    // The largest replay the launcher sends, 2 MiB, comes back whole.
    const big = Buffer.alloc(2 * 1048576);
    for (let i = 0; i < big.length; i++) big[i] = Math.imul(i + 1, 2654435761) >>> 24;
    big.set([0x1f, 0x8b], 0);
    await rpc(b, "replay.upload", { game_id: first, data: big.toString("base64url") });
    assert.ok(Buffer.from((await rpc(c, "replay.download", { game_id: first })).data, "base64url").equals(big));
  });
});

describe("the Node host's leaderboards, as Nakama keeps them", nodeOnly("calls the host's nk directly"), () => {
  it("lists only boards that were made, and ranks a player's own record only on a board made with ranks", async () => {
    const service = await startTestService();
    try {
      const nk = service.groups[0].runtime!.nk("local") as Received;
      const owner = "0b0b0b0b-0000-0000-0000-000000000001";
      assert.throws(() => nk.leaderboardRecordsList("never.made", [owner], 10, ""), /leaderboard not found/);
      assert.throws(() => nk.leaderboardRecordWrite("never.made", owner, "x", 1, 1, {}), /leaderboard not found/);
      for (const [id, ranks, rank] of [["plain", false, 0], ["ranked", true, 1]] as const) {
        nk.leaderboardCreate(id, true, "descending", "set", null, null, ranks);
        // Made again with the other choice, it stays as first made.
        nk.leaderboardCreate(id, true, "descending", "set", null, null, !ranks);
        assert.equal(nk.leaderboardRecordWrite(id, owner, "x", 10, 1, {}).rank, rank, id);
        const page = nk.leaderboardRecordsList(id, [owner], 10, "");
        assert.deepEqual([page.records[0].rank, page.ownerRecords[0].rank], [1, rank], id);
      }
    } finally {
      await service.close();
    }
  });

  it("keeps the boards an earlier version made by their first write, ranked", async () => {
    const OLD_PLAYER = "0b0b0b0b-0000-0000-0000-000000000002";
    const dir = mkdtempSync(join(tmpdir(), "kest-boards-"));
    try {
      const file = join(dir, "old.sqlite");
      // A database as the version before boards had rows of their own left it.
      const db = openDatabase(file);
      db.exec("DROP TABLE leaderboards; PRAGMA user_version = 4");
      db.prepare("INSERT INTO leaderboard_records VALUES ('board.1v1.1', ?, 'old', 1620, 7, '{}', 1, 1)").run(OLD_PLAYER);
      db.close();
      const service = await startTestService({ db: file });
      try {
        const { client, players: [p] } = await signedIn(service, 1);
        const page = (await client.rpc(p.session, "leaderboard.list", { queue: "1v1" })).payload as Received;
        assert.deepEqual(page.records.map((r: Received) => [r.name, r.rating, r.rank]), [["old", 1620, 1]]);
        const nk = service.groups[0].runtime!.nk("local") as Received;
        assert.equal(nk.leaderboardRecordsList("board.1v1.1", [OLD_PLAYER], 1, "").ownerRecords[0].rank, 1);
      } finally {
        await service.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
