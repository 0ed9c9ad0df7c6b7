// Storage through Nakama's own API, and calls that change one record at once: through
// nakama-js and the relay only, so the same file runs against the Node host and Nakama.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { Inbox, assertRefused, relayKey, signedIn, startTestService, type Player, type Received } from "./helpers.js";

const SHA = "5e".repeat(32);
const BUILD = "kest-2.5";
const SYSTEM_USER = "00000000-0000-0000-0000-000000000000";

const rpc = async (client: Client, p: Player, id: string, body: object = {}): Promise<Received> =>
  (await client.rpc(p.session, id, body)).payload;

// A room of everyone (players[0] hosts) started into a game; answers the room and game ids.
async function startedGame(client: Client, players: Player[], inboxes: Inbox[]): Promise<{ room: string; game: string }> {
  const host = inboxes[0];
  const room = await rpc(client, players[0], "room.create", {
    name: "Crowd", mode: "normal", game_mode: 1, password: "", map_sha256: SHA, capacity: players.length, build: BUILD,
  }).then((r) => r.room_id as string);
  for (const i of inboxes) await i.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
  let state = await host.op(room, 100, (s) => s.members.length === players.length);
  for (let k = 1; k < players.length; k++) {
    inboxes[k].send(room, 5, { sha256: SHA, status: "installed" });
    state = await host.op(room, 100, (s) => s.map_status[players[k].id] === "installed");
    inboxes[k].send(room, 4, { ready: true, revision: state.revision, build: BUILD, map_sha256: SHA });
    state = await host.op(room, 100, (s) => Boolean(s.ready[players[k].id]));
  }
  host.send(room, 8, { build: BUILD, map_sha256: SHA });
  const game = (await inboxes[1].op(room, 105)).game_id as string;
  return { room, game };
}

async function relay(url: string, token: string, path: string, body?: object): Promise<number> {
  const res = await fetch(url + path, {
    method: body ? "POST" : "GET",
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    ...(body ? { body: JSON.stringify(body) } : {}),
  });
  await res.text();
  return res.status;
}

describe("storage written by clients", () => {
  let service: Service;
  let client: Client;
  let a: Player;
  let b: Player;
  before(async () => {
    service = await startTestService();
    ({ client, players: [a, b] } = await signedIn(service, 2));
  });
  after(() => service.close());

  it("refuses every client write and delete, and the module's records stay as they were", async () => {
    // Thirty uploads begun this hour use up the allowance (one map, begun again at other sizes).
    const sha = "7a".repeat(32);
    for (let n = 1; n <= 30; n++) await rpc(client, a, "map.begin", { sha256: sha, byte_length: 1000 + n });
    await assertRefused(client.rpc(a.session, "map.begin", { sha256: sha, byte_length: 999 }), 429, "rate_limited");

    const planted: [string, object][] = [
      ["ratings", { key: "1v1", value: { rating: 2900, mu: 60, sigma: 1, games: 50, wins: 50, losses: 0, draws: 0, season: 1 } }],
      ["history", { key: "000000000000001.x", value: { game_id: "00000000-0000-0000-0000-000000000001", started_at: 1 } }],
      ["map_rate", { key: "uploads", value: { since: 0, count: 0 } }],
      ["account_guard", { key: "password", value: { fails: 0, until: 0 } }],
      ["map_owned", { key: SHA, value: { at: 1 } }],
      ["notes", { key: "mine", value: { text: "a collection the module does not use" }, permission_read: 2 }],
      ["ratings", { key: "1v1", value: { rating: 2900 }, version: "*" }],
    ];
    for (const [collection, object] of planted) {
      await assertRefused(client.writeStorageObjects(a.session, [{ collection, ...object }]), 403, "forbidden");
    }
    for (const [collection, key] of [["map_rate", "uploads"], ["account_guard", "password"], ["notes", "mine"]]) {
      await assertRefused(client.deleteStorageObjects(a.session, { object_ids: [{ collection, key }] }), 403, "forbidden");
    }

    assert.equal((await client.listStorageObjects(a.session, "ratings", a.id, 10)).objects.length, 0);
    assert.deepEqual((await rpc(client, a, "stats.standings")).standings, []);
    assert.deepEqual((await rpc(client, a, "stats.history")).games, []);
    assert.equal((await rpc(client, a, "stats.summary")).games, 0);
    assert.equal((await client.listStorageObjects(a.session, "notes", a.id, 10)).objects.length, 0);
    await assertRefused(client.rpc(a.session, "map.begin", { sha256: sha, byte_length: 998 }), 429, "rate_limited");
    // Another player's allowance is their own.
    assert.equal((await rpc(client, b, "map.begin", { sha256: sha, byte_length: 1000 })).status, "uploading");
  });

  it("reads what each object's read permission allows", async () => {
    // The season's settings are public and kept under the system user (no user id).
    const season = await client.readStorageObjects(a.session, { object_ids: [{ collection: "config", key: "season" }] });
    assert.equal(season.objects.length, 1);
    assert.equal(season.objects[0].user_id, SYSTEM_USER);
    assert.ok((season.objects[0].value as Received).season >= 1);
    // An upload under way is its uploader's alone, even to the uploader (read permission 0).
    const sha = "7b".repeat(32);
    await rpc(client, b, "map.begin", { sha256: sha, byte_length: 500 });
    for (const p of [a, b]) {
      const found = await client.readStorageObjects(p.session, { object_ids: [{ collection: "map_uploads", key: sha, user_id: b.id }] });
      assert.deepEqual(found.objects, [], p.name);
    }
  });
});

describe("calls that change one game at once", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];
  before(async () => {
    service = await startTestService();
    ({ client, players } = await signedIn(service, 4));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  it("counts every finish report sent at once with keep-alives and spawns, and settles the game once", async () => {
    const { room, game } = await startedGame(client, players, inboxes);
    const spawns = await Promise.all(players.map((p) => rpc(client, p, "game.spawn", { game_id: game, offline: true })));
    const url = relayKey(spawns[0].spawn_ini, "ServiceUrl")!;
    const tokens = spawns.map((s) => relayKey(s.spawn_ini, "Token")!);
    const results = ["won", "lost", "lost", "lost"];

    const calls: Promise<unknown>[] = [];
    players.forEach((p, i) => {
      const finish = { request_id: "end-" + i, operation: "finish", payload: { match_id: game, result: results[i] } };
      calls.push(relay(url, tokens[i], "/v1/commands", finish));
      for (let k = 0; k < 3; k++) calls.push(relay(url, tokens[i], "/v1/events"));
      calls.push(rpc(client, p, "game.spawn", { game_id: game, offline: true }).catch(() => "settled"));
    });
    const answers = await Promise.all(calls);
    for (const [i, status] of answers.entries()) if (typeof status === "number") assert.equal(status, 200, `relay call ${i}`);

    // Every report counted: the game is settled with each player's own result, nobody left.
    assert.deepEqual(await inboxes[0].op(room, 106, (e) => e.game_id === game), { game_id: game, status: "finished", code: "", message: "" });
    for (const p of players) {
      const history = (await rpc(client, p, "stats.history", { limit: 10 })).games.filter((g: Received) => g.game_id === game);
      assert.equal(history.length, 1, `${p.name} has the game once`);
      assert.equal(history[0].status, "finished");
      assert.deepEqual(
        history[0].players.map((q: Received) => [q.user_id, q.result?.outcome, q.done ?? ""]),
        players.map((q, i) => [q.id, i === 0 ? "win" : "loss", ""]),
      );
      assert.deepEqual(await rpc(client, p, "game.active"), {});
    }
    const summary = await rpc(client, players[0], "stats.summary");
    assert.deepEqual([summary.games, summary.wins], [1, 1]);
  });

  it("keeps a quit sent at once with the others' reports and keep-alives", async () => {
    const { game } = await startedGame(client, players, inboxes);
    const spawns = await Promise.all(players.slice(0, 3).map((p) => rpc(client, p, "game.spawn", { game_id: game, offline: true })));
    const url = relayKey(spawns[0].spawn_ini, "ServiceUrl")!;
    const calls: Promise<unknown>[] = [rpc(client, players[3], "game.abandon", { game_id: game })];
    spawns.forEach((s, i) => {
      const token = relayKey(s.spawn_ini, "Token")!;
      const finish = { request_id: "q-" + i, operation: "finish", payload: { match_id: game, result: i === 0 ? "won" : "lost" } };
      calls.push(relay(url, token, "/v1/commands", finish), relay(url, token, "/v1/events"), relay(url, token, "/v1/events"));
    });
    await Promise.all(calls);
    const record = (await rpc(client, players[3], "stats.history", { limit: 10 })).games.find((g: Received) => g.game_id === game);
    assert.equal(record?.status, "finished");
    assert.deepEqual(
      record.players.map((q: Received) => [q.result?.outcome, q.done ?? ""]),
      [["win", ""], ["loss", ""], ["loss", ""], ["loss", "left"]],
    );
  });
});
