import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join as joinPath } from "node:path";
import { after, before, describe, it } from "node:test";
import vm from "node:vm";
import { readFileSync } from "node:fs";
import { gunzipSync, gzipSync } from "node:zlib";
import type { Client } from "@heroiclabs/nakama-js";
import { loadModule, MODULE_FILE } from "../src/host/moduleload.js";
import type { Service } from "../src/host/service.js";
import { Inbox, clientFor, fetchJson, keyOf, nodeOnly, onNakama, register, relayKey, signedIn, startTestService, type Player, type Received } from "./helpers.js";

const SHA = "cd".repeat(32);
const BUILD = "kest-2.0";

const rpc = async (client: Client, p: Player, id: string, body: object): Promise<Received> =>
  (await client.rpc(p.session, id, body)).payload;

// The room of the last game started here, closed before the next one: a user keeps only two
// rooms open.
let lastRoom: { room: string; inboxes: Inbox[] } | null = null;

// A room of two (a hosts, b is ready with the map) started into a game; answers the game id.
async function startedGame(client: Client, players: Player[], inboxes: Inbox[]): Promise<{ room: string; game: string }> {
  const [a, b] = inboxes;
  if (lastRoom && lastRoom.inboxes[0] === a) {
    // Its game is over; the host leaving closes it.
    a.send(lastRoom.room, 12);
    await b.op(lastRoom.room, 108);
  }
  const room = await rpc(client, players[0], "room.create", {
    name: "Duel", mode: "normal", game_mode: 1, password: "", map_sha256: SHA, capacity: 2, build: BUILD,
  }).then((r) => r.room_id as string);
  await a.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
  await b.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
  await a.op(room, 100, (s) => s.members.length === 2);
  b.send(room, 5, { sha256: SHA, status: "installed" });
  const s = await a.op(room, 100, (x) => x.map_status[players[1].id] === "installed");
  b.send(room, 4, { ready: true, revision: s.revision, build: BUILD, map_sha256: SHA });
  await a.op(room, 100, (x) => Boolean(x.ready[players[1].id]));
  a.send(room, 8, { build: BUILD, map_sha256: SHA });
  const game = (await b.op(room, 105)).game_id as string;
  lastRoom = { room, inboxes };
  return { room, game };
}

async function finish(url: string, token: string, body: object): Promise<number> {
  const res = await fetch(url + "/v1/commands", {
    method: "POST",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  await res.text();
  return res.status;
}

describe("settling reports", () => {
  const sandbox = vm.createContext({});
  new vm.Script(readFileSync(MODULE_FILE, "utf8")).runInContext(sandbox);
  const settle = (reports: object, teams: object): Received => JSON.parse(JSON.stringify((sandbox as Received).settleReports(reports, teams)));

  it("turns each combination of reports into results", () => {
    const solo = { A: "uA", B: "uB" };
    const pairs = { A: "t1", B: "t1", C: "t2", D: "t2" };
    const cases: [string, object, object, string, string, Record<string, string>, string[]][] = [
      // name, reports, teams, status, outcome, results, who left
      ["agreeing 1v1", { A: "won", B: "lost" }, solo, "finished", "", { A: "win", B: "loss" }, []],
      ["a draw", { A: "draw", B: "draw" }, solo, "finished", "", { A: "draw", B: "draw" }, []],
      ["both won", { A: "won", B: "won" }, solo, "finished", "disputed", { A: "loss", B: "loss" }, []],
      ["draw against a win", { A: "draw", B: "won" }, solo, "finished", "disputed", { A: "loss", B: "loss" }, []],
      ["a quitter", { A: "won", B: "quit" }, solo, "finished", "", { A: "win", B: "loss" }, ["B"]],
      ["a silent player", { A: "won", B: "" }, solo, "finished", "", { A: "win", B: "loss" }, ["B"]],
      ["nobody started", { A: "cancel", B: "" }, solo, "aborted", "", {}, []],
      ["team win", { A: "won", B: "won", C: "lost", D: "disconnected" }, pairs, "finished", "", { A: "win", B: "win", C: "loss", D: "loss" }, ["D"]],
      ["a team split", { A: "won", B: "lost", C: "lost", D: "lost" }, pairs, "finished", "disputed", { A: "loss", B: "loss", C: "loss", D: "loss" }, []],
    ];
    for (const [name, reports, teams, status, outcome, results, left] of cases) {
      const got = settle(reports, teams);
      assert.equal(got.status, status, name);
      assert.equal(got.outcome, outcome, name);
      const outcomes = Object.fromEntries(Object.entries(got.results as Record<string, Received>).map(([u, r]) => [u, r.outcome]));
      assert.deepEqual(outcomes, results, name);
      assert.deepEqual(Object.keys(got.results).filter((u) => got.results[u].left), left, name);
    }
  });
});

describe("games through nakama-js and the relay", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService();
    ({ client, players } = await signedIn(service, 2));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  it("hands each player its spawn text, settles agreeing reports once, and shows the game", async () => {
    const { room, game } = await startedGame(client, players, inboxes);
    const [sa, sb] = await Promise.all(players.map((p) => rpc(client, p, "game.spawn", { game_id: game, offline: true })));
    assert.equal(sa.scenario, "spawnmap.map");
    assert.deepEqual(sa.map, { sha256: SHA });
    const url = relayKey(sa.spawn_ini, "ServiceUrl")!;
    assert.equal(url, service.nodes[0].url + "/kest/relay");
    assert.equal(relayKey(sa.spawn_ini, "MatchId"), game);
    assert.notEqual(relayKey(sa.spawn_ini, "Token"), relayKey(sb.spawn_ini, "Token"));
    assert.ok(relayKey(sa.spawn_ini, "Token"));
    // The relay only in the spawn text: an `offline` member makes the page skip the replay upload.
    assert.deepEqual(Object.keys(sa).sort(), ["map", "scenario", "spawn_ini"]);
    assert.match(sa.spawn_ini, new RegExp(`^\\[Settings\\]\\nName=${players[0].name}\\nScenario=spawnmap.map\\n`));
    assert.match(sa.spawn_ini, new RegExp(`\\[Other1\\]\\nName=${players[1].name}\\n`));

    const active = await rpc(client, players[1], "game.active", {});
    assert.equal(active.game.game_id, game);
    assert.equal(active.game.node, service.nodes[0].name);
    assert.ok(active.game.left_seconds >= 300);

    const ta = relayKey(sa.spawn_ini, "Token")!;
    const tb = relayKey(sb.spawn_ini, "Token")!;
    assert.equal(await finish(url, "wrong." + ta, { request_id: "r0", operation: "finish", payload: { match_id: game, result: "won" } }), 401);
    assert.equal(await finish(url, ta, { request_id: "r1", operation: "finish", payload: { match_id: game, result: "won", opponents_left: 0 } }), 200);
    // The same request again, even with another result, changes nothing.
    assert.equal(await finish(url, ta, { request_id: "r1", operation: "finish", payload: { match_id: game, result: "lost" } }), 200);
    const keepAlive = await fetch(url + "/v1/events?after=9007199254740991", { headers: { Authorization: "Bearer " + tb } });
    assert.equal(keepAlive.status, 200);
    await keepAlive.text();
    const command = { request_id: "r1", operation: "finish", payload: { match_id: game, result: "lost" } };
    if (onNakama) {
      // Behind nginx every relay call above already went through the unwrapped RPC.
      const refused = await fetch(url + "/v1/events", { headers: { Authorization: "Bearer wrong." + tb } });
      assert.equal(refused.status, 401);
      await refused.text();
      assert.equal(await finish(url, tb, command), 200);
    } else {
      // As Nakama runs it behind a proxy that only rewrites the path: the body unwrapped, the
      // token in the request's headers.
      const runtime = service.groups[0].runtime!;
      const nk = runtime.nk("local");
      const quiet = { info: () => {}, warn: () => {}, error: () => {}, debug: () => {} };
      const relay = loadModule(readFileSync(MODULE_FILE, "utf8"), runtime.context("local"), quiet, nk).rpcs;
      const asNakama = (id: string, token: string, body: string) =>
        JSON.parse(relay.get(id)!({ ...runtime.context("local"), headers: { Authorization: ["Bearer " + token] } }, quiet, nk, body));
      assert.deepEqual(asNakama("relay.events", tb, ""), { events: [], status: "running" });
      assert.throws(() => asNakama("relay.events", "wrong." + tb, ""), { message: "unauthorized" });
      assert.deepEqual(asNakama("relay.command", tb, JSON.stringify(command)), { ok: true });
    }

    const ended = await inboxes[0].op(room, 106);
    assert.deepEqual(ended, { game_id: game, status: "finished", code: "", message: "" });
    const back = await inboxes[1].op(room, 100, (s) => s.phase === "open" && s.game_id === game);
    assert.deepEqual(back.ready, {});

    const history = await rpc(client, players[0], "stats.history", { user_id: "", before: 0, limit: 10 });
    const record = history.games.find((g: Received) => g.game_id === game);
    assert.equal(record.status, "finished");
    assert.equal(record.mode, "normal");
    assert.equal(record.map_sha256, SHA);
    assert.equal("rating_delta" in record, false);
    assert.deepEqual(
      record.players.map((p: Received) => [p.user_id, p.result.outcome]),
      [[players[0].id, "win"], [players[1].id, "loss"]],
    );
    assert.deepEqual(await rpc(client, players[0], "game.active", {}), {});
    assert.ok((await fetchJson(service.nodes[0], "/kest/stats")).body.games_24h >= 1);
    assert.equal(await keyOf(client.rpc(players[0].session, "game.spawn", { game_id: game, offline: true })), "unknown_match");
  });

  it("settles a quitter as left and a game nobody started as aborted", async () => {
    let { game } = await startedGame(client, players, inboxes);
    await rpc(client, players[1], "game.abandon", { game_id: game });
    const spawn = await rpc(client, players[0], "game.spawn", { game_id: game, offline: true });
    assert.equal(await finish(relayKey(spawn.spawn_ini, "ServiceUrl")!, relayKey(spawn.spawn_ini, "Token")!, { request_id: "x", operation: "finish", payload: { match_id: game, result: "won" } }), 200);
    let record = (await rpc(client, players[1], "stats.history", {})).games.find((g: Received) => g.game_id === game);
    assert.deepEqual(record.players.map((p: Received) => [p.done ?? "", p.result.outcome]), [["", "win"], ["left", "loss"]]);

    ({ game } = await startedGame(client, players, inboxes));
    for (const p of players) await rpc(client, p, "game.cancel", { game_id: game });
    record = (await rpc(client, players[0], "stats.history", {})).games.find((g: Received) => g.game_id === game);
    assert.equal(record.status, "aborted");
    assert.equal(await keyOf(client.rpc(players[0].session, "game.cancel", { game_id: game })), "unknown_match");
  });

  it("keeps a player who gave the game up out of it, while the other may still come back", async () => {
    const { game } = await startedGame(client, players, inboxes);
    await rpc(client, players[1], "game.abandon", { game_id: game });
    const ways: [string, string, object][] = [
      ["rejoin taking over", "game.rejoin", { game_id: game, build: BUILD, takeover: true }],
      ["rejoin", "game.rejoin", { game_id: game, build: BUILD, takeover: false }],
      ["spawn", "game.spawn", { game_id: game, offline: true }],
    ];
    for (const [name, id, body] of ways) assert.equal(await keyOf(client.rpc(players[1].session, id, body)), "unknown_match", name);
    assert.deepEqual(await rpc(client, players[1], "game.active", {}), {});
    const back = await rpc(client, players[0], "game.rejoin", { game_id: game, build: BUILD, takeover: true });
    assert.equal(relayKey(back.spawn_ini, "MatchId"), game);
    await rpc(client, players[0], "game.abandon", { game_id: game });
  });

  it("keeps every player's replay and serves one whose player's report agrees with the result", async () => {
    type Step = ["upload" | "report", number, string?];
    // name, what happens in order (an upload by player n; player n's report), whose replay is served
    const rows: [string, Step[], number | null][] = [
      ["the loser uploads first while the game runs", [["upload", 1], ["report", 0, "won"], ["upload", 0], ["report", 1, "lost"]], 0],
      ["only the loser, who owned the loss, uploads", [["report", 0, "won"], ["report", 1, "lost"], ["upload", 1]], 1],
      ["both claim the win", [["upload", 1], ["upload", 0], ["report", 0, "won"], ["report", 1, "won"]], null],
      ["the rival quits and uploads", [["upload", 1], ["report", 1, "quit"], ["report", 0, "won"]], null],
      ["a draw: the earlier upload", [["report", 1, "draw"], ["upload", 1], ["upload", 0], ["report", 0, "draw"]], 1],
    ];
    const watcher = await register(client);
    for (const [name, steps, served] of rows) {
      const { game } = await startedGame(client, players, inboxes);
      const spawns = await Promise.all(players.map((p) => rpc(client, p, "game.spawn", { game_id: game, offline: true })));
      const replayOf = (n: number) => gzipSync(Buffer.from(`${name}: the replay of player ${n}`));
      let reports = 0;
      for (const [step, n, result] of steps) {
        if (step === "upload") {
          await rpc(client, players[n], "replay.upload", { game_id: game, data: replayOf(n).toString("base64url") });
          // Nothing is served while the game runs.
          if (reports < 2) assert.equal(await keyOf(client.rpc(watcher.session, "replay.download", { game_id: game })), "not_found", name);
          continue;
        }
        reports++;
        if (result === "quit") {
          await rpc(client, players[n], "game.abandon", { game_id: game });
        } else {
          const body = { request_id: `${name}-${n}`, operation: "finish", payload: { match_id: game, result } };
          assert.equal(await finish(relayKey(spawns[n].spawn_ini, "ServiceUrl")!, relayKey(spawns[n].spawn_ini, "Token")!, body), 200, name);
        }
      }
      const record = (await rpc(client, watcher, "stats.history", { user_id: players[1].id })).games.find((g: Received) => g.game_id === game);
      assert.equal(record.status, "finished", name);
      assert.equal(record.has_replay, served !== null, name);
      if (served === null) {
        assert.equal(await keyOf(client.rpc(watcher.session, "replay.download", { game_id: game })), "not_found", name);
      } else {
        const got = await rpc(client, watcher, "replay.download", { game_id: game });
        assert.equal(gunzipSync(Buffer.from(got.data, "base64url")).toString(), `${name}: the replay of player ${served}`, name);
      }
    }
  });

  it("refuses the game calls of someone who is not a player", async () => {
    const { game } = await startedGame(client, players, inboxes);
    const stranger = await register(client);
    assert.equal(await keyOf(client.rpc(stranger.session, "game.spawn", { game_id: game, offline: true })), "forbidden");
    assert.equal(await keyOf(client.rpc(stranger.session, "game.spawn", { game_id: "nope", offline: true })), "unknown_match");
    for (const p of players) await rpc(client, p, "game.abandon", { game_id: game });
  });
});

describe("the relay address in spawn texts", () => {
  it("is the node's address from the nodes document when it lists the node", nodeOnly("its nodes document; Nakama's is KEST_SERVICE_URL"), async () => {
    const service = await startTestService({ nodesDocument: [{ name: "local", url: "http://192.0.2.10:7350" }] });
    try {
      const { client, players } = await signedIn(service, 2);
      const inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
      const { game } = await startedGame(client, players, inboxes);
      const spawn = await rpc(client, players[1], "game.spawn", { game_id: game, offline: true });
      assert.equal(relayKey(spawn.spawn_ini, "ServiceUrl"), "http://192.0.2.10:7350/kest/relay");
      for (const i of inboxes) i.close();
    } finally {
      await service.close();
    }
  });
});

describe("a service restart in the middle of a game", () => {
  it("closes the room as server_shutdown and keeps the game rejoinable", nodeOnly("restarts the host on its database file"), async () => {
    const dir = mkdtempSync(joinPath(tmpdir(), "kestrel-restart-"));
    const db = joinPath(dir, "k.sqlite");
    try {
      let service = await startTestService({ db, tokenSecret: "restart-secret-0123456789" });
      const { client, players } = await signedIn(service, 2);
      const inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
      const { room, game } = await startedGame(client, players, inboxes);
      await rpc(client, players[0], "game.spawn", { game_id: game, offline: true });
      const port = service.nodes[0].port;
      await service.close();
      assert.deepEqual(await inboxes[0].op(room, 108), { reason: "server_shutdown" });
      for (const i of inboxes) i.close();

      service = await startTestService({ db, tokenSecret: "restart-secret-0123456789", nodes: [{ name: "local", port }] });
      try {
        const again = clientFor(service.nodes[0]);
        const active = await rpc(again, players[0], "game.active", {});
        assert.equal(active.game.game_id, game);
        assert.equal(await keyOf(again.rpc(players[0].session, "game.rejoin", { game_id: game, build: BUILD, takeover: false })), "engine_running");
        const rejoined = await rpc(again, players[0], "game.rejoin", { game_id: game, build: BUILD, takeover: true });
        assert.equal(relayKey(rejoined.spawn_ini, "MatchId"), game);
        assert.deepEqual(Object.keys(rejoined).sort(), ["map", "scenario", "spawn_ini"]);
        assert.equal(await keyOf(again.rpc(players[0].session, "game.rejoin", { game_id: game, build: "old", takeover: true })), "build_mismatch");
      } finally {
        await service.close();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
