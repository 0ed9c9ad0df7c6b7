// nakama-stack: own — its games run with a short silence window.
// nakama-env: KEST_GAME_SILENCE_MS=4000
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { eventually, Inbox, moduleEnv, nodeOnly, relayKey, signedIn, startTestService, type Player, type Received } from "./helpers.js";

const SHA = "ef".repeat(32);
const BUILD = "kest-4.0";
const ENV = moduleEnv({ KEST_GAME_SILENCE_MS: "4000" });
// A player with no sign of life for this long has left the game.
const SILENCE_MS = Number(ENV.KEST_GAME_SILENCE_MS);
// How often an engine asks the relay for events: well inside the window, and within the rate an
// engine may ask at.
const ENGINE_POLL_MS = 1200;
const MAX_EVENTS_BURST = 20;

const rpc = async (client: Client, p: Player, id: string, body: object): Promise<Received> =>
  (await client.rpc(p.session, id, body)).payload;

interface Started {
  room: string;
  game: string;
  spawns: Received[]; // each player's answer to game.spawn
}

// A room of two (the first hosts) started into a game, both players spawned.
async function startedGame(client: Client, players: Player[], inboxes: Inbox[]): Promise<Started> {
  const [a, b] = inboxes;
  const room = (await rpc(client, players[0], "room.create", {
    name: "Long", mode: "normal", game_mode: 1, password: "", map_sha256: SHA, capacity: 2, build: BUILD,
  })).room_id as string;
  await a.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
  await b.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
  await a.op(room, 100, (s) => s.members.length === 2);
  b.send(room, 5, { sha256: SHA, status: "installed" });
  const s = await a.op(room, 100, (x) => x.map_status[players[1].id] === "installed");
  b.send(room, 4, { ready: true, revision: s.revision, build: BUILD, map_sha256: SHA });
  await a.op(room, 100, (x) => Boolean(x.ready[players[1].id]));
  a.send(room, 8, { build: BUILD, map_sha256: SHA });
  const game = (await b.op(room, 105)).game_id as string;
  const spawns = await Promise.all(players.slice(0, 2).map((p) => rpc(client, p, "game.spawn", { game_id: game, offline: true })));
  return { room, game, spawns };
}

const events = (spawn: Received) =>
  fetch(relayKey(spawn.spawn_ini, "ServiceUrl") + "/v1/events?after=9007199254740991", {
    headers: { Authorization: "Bearer " + relayKey(spawn.spawn_ini, "Token") },
  }).then(async (res) => ({ status: res.status, body: await res.json() }));

const finish = (spawn: Received, game: string, result: string) =>
  fetch(relayKey(spawn.spawn_ini, "ServiceUrl") + "/v1/commands", {
    method: "POST",
    headers: { Authorization: "Bearer " + relayKey(spawn.spawn_ini, "Token"), "Content-Type": "application/json" },
    body: JSON.stringify({ request_id: "end-" + game, operation: "finish", payload: { match_id: game, result } }),
  }).then((res) => res.status);

// An engine's keep-alive: an events request every ENGINE_POLL_MS until stopped.
function engine(spawn: Received): { stop: () => Promise<void> } {
  let running = true;
  const loop = (async () => {
    while (running) {
      const { status } = await events(spawn);
      assert.equal(status, 200, "an engine polling at its pace is never refused");
      await new Promise((r) => setTimeout(r, ENGINE_POLL_MS));
    }
  })();
  return {
    stop: async () => {
      running = false;
      await loop;
    },
  };
}

describe("long games", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ env: ENV });
    ({ client, players } = await signedIn(service, 10));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  it("keep running past the silence window while each player is in the room or its engine asks the relay", async () => {
    // How each of the two players of a game shows that it still plays.
    type Sign = "room" | "relay" | "nothing";
    const rows: [string, Sign, Sign][] = [
      ["both sockets in the room", "room", "room"],
      ["both engines asking the relay, sockets gone", "relay", "relay"],
      ["one in the room, the other's engine asking", "room", "relay"],
    ];
    const games: { name: string; pair: number[]; started: Started; engines: { stop: () => Promise<void> }[] }[] = [];
    for (const [n, [name, ...signs]] of rows.entries()) {
      const pair = [2 * n, 2 * n + 1];
      const started = await startedGame(client, pair.map((i) => players[i]), pair.map((i) => inboxes[i]));
      const engines = [];
      for (const [k, sign] of signs.entries()) {
        if (sign !== "room") await inboxes[pair[k]].socket.leaveMatch(started.room);
        if (sign === "relay") engines.push(engine(started.spawns[k]));
      }
      games.push({ name, pair, started, engines });
    }
    // The control: started last, its players leave the room and their engines say nothing. Once
    // it is over, every game above has been silent by the old rules for longer than the window.
    const control = [8, 9];
    const silent = await startedGame(client, control.map((i) => players[i]), control.map((i) => inboxes[i]));
    for (const i of control) await inboxes[i].socket.leaveMatch(silent.room);
    await eventually(
      async () => {
        await new Promise((r) => setTimeout(r, 250));
        return rpc(client, players[8], "game.active", {});
      },
      (a) => a.game === undefined,
      SILENCE_MS * 5,
    );
    const settled = (await rpc(client, players[8], "stats.history", {})).games.find((g: Received) => g.game_id === silent.game);
    assert.equal(settled.status, "aborted", "nobody started the silent game");

    for (const { name, pair, started } of games) {
      for (const i of pair) {
        const active = await rpc(client, players[i], "game.active", {});
        assert.equal(active.game?.game_id, started.game, name);
        assert.ok(active.game.left_seconds > 0, name);
      }
      assert.deepEqual(inboxes[pair[0]].unread("match").filter((m) => m.match_id === started.room && m.op === 106), [], name);
    }

    // Each long game still ends with its result.
    for (const { name, pair, started, engines } of games) {
      for (const e of engines) await e.stop();
      assert.equal(await finish(started.spawns[0], started.game, "won"), 200);
      assert.equal(await finish(started.spawns[1], started.game, "lost"), 200);
      const record = (await rpc(client, players[pair[0]], "stats.history", {})).games.find((g: Received) => g.game_id === started.game);
      assert.equal(record.status, "finished", name);
      assert.deepEqual(record.players.map((p: Received) => p.result.outcome), ["win", "loss"], name);
    }
  });

  it("refuses a flood of events requests per token, and keeps the others' answers", async () => {
    const { game, spawns } = await startedGame(client, players.slice(0, 2), inboxes.slice(0, 2));
    const started = Date.now();
    let answered = 0;
    let refused: Received;
    while (!refused && answered < 200) {
      const { status, body } = await events(spawns[0]);
      if (status === 200) answered++;
      else refused = { status, body };
    }
    assert.equal(refused?.status, 429);
    assert.equal(refused.body.message, "rate_limited");
    // The burst, plus what refilled while it went on (one a second), plus a call or two that
    // two runtime VMs may let through at the same instant.
    assert.ok(answered >= MAX_EVENTS_BURST / 2 && answered <= MAX_EVENTS_BURST + (Date.now() - started) / 1000 + 2, String(answered));
    // The other player's engine is not held back by it.
    const other = await events(spawns[1]);
    assert.deepEqual(other, { status: 200, body: { events: [], status: "running" } });
    for (const p of players.slice(0, 2)) await rpc(client, p, "game.abandon", { game_id: game });
  });

  it("writes the game record at most once per sign interval, however often the relay is asked", nodeOnly("reads the record's version through the Node host's storage"), async () => {
    const { room, game, spawns } = await startedGame(client, players.slice(2, 4), inboxes.slice(2, 4));
    // Out of the room, so that only the relay's calls could write the record.
    for (const i of [2, 3]) await inboxes[i].socket.leaveMatch(room);
    const nk = service.groups[0].runtime!.nk("local") as Received;
    const version = () => nk.storageRead([{ collection: "games", key: game, userId: "00000000-0000-0000-0000-000000000000" }])[0].version;
    const started = Date.now();
    let writes = 0;
    let last = version();
    for (let n = 0; n < MAX_EVENTS_BURST; n++) {
      assert.equal((await events(spawns[0])).status, 200);
      if (version() !== last) writes++;
      last = version();
    }
    // One write per sign interval (a quarter of the window) at most.
    assert.ok(writes <= 1 + (Date.now() - started) / (SILENCE_MS / 4), `${writes} writes`);
    for (const p of players.slice(2, 4)) await rpc(client, p, "game.abandon", { game_id: game });
  });
});
