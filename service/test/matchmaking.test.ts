import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import { formGroups, ratingWindow, type Ticket } from "../src/matchmaker.js";
import type { Service } from "../src/service.js";
import { Inbox, officialMap, relayKey, signedIn, startTestService, type Player, type Received } from "./helpers.js";
import { makeMap, sha256 } from "./mapmaker.js";

const BUILD = "kest-3.0";
// Four starts, so it seats 1v1 and 2v2.
const MAP_FILE = makeMap({ name: "Arena", maxPlayers: 4, gameModes: "standard,teamgame", waypoints: { 0: 10010, 1: 20020, 2: 30030, 3: 40040 } });
const MAP = { sha256: sha256(MAP_FILE) };

describe("matchmaking rules", () => {
  const t = (id: string, queue: string, rating: number, since = 0, build = "b"): Ticket => ({ id, userId: "u" + id, queue, build, rating, since });
  const ids = (groups: Ticket[][]) => groups.map((g) => g.map((x) => x.id).sort().join(""));

  it("groups only equal queues and builds, closest ratings first, wider as tickets wait", () => {
    const cases: [string, Ticket[], number, string[]][] = [
      ["a pair", [t("a", "1v1", 1500), t("b", "1v1", 1550)], 0, ["ab"]],
      ["other queue", [t("a", "1v1", 1500), t("b", "2v2", 1500)], 0, []],
      ["other build", [t("a", "1v1", 1500), t("b", "1v1", 1500, 0, "c")], 0, []],
      ["closest wins", [t("a", "1v1", 1500), t("b", "1v1", 1590), t("c", "1v1", 1520)], 0, ["ac"]],
      ["too far at once", [t("a", "1v1", 1500), t("b", "1v1", 1800)], 0, []],
      ["near enough after 20 s", [t("a", "1v1", 1500), t("b", "1v1", 1800, 20_000)], 40_000, ["ab"]],
      ["2v2 waits for four", [t("a", "2v2", 1500), t("b", "2v2", 1500), t("c", "2v2", 1500)], 0, []],
      ["2v2 of four", [t("a", "2v2", 1500), t("b", "2v2", 1510), t("c", "2v2", 1490), t("d", "2v2", 1500)], 0, ["abcd"]],
      ["unknown queue", [t("a", "3v3", 1500), t("b", "3v3", 1500)], 0, []],
    ];
    for (const [name, tickets, now, expected] of cases) assert.deepEqual(ids(formGroups(tickets, now)), expected, name);
    assert.deepEqual([0, 4999, 5000, 60_000, 600_000].map(ratingWindow), [100, 100, 150, 700, 1000]);
  });
});

describe("matchmaking through nakama-js", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ matchmakerMs: 50, env: { KEST_MATCH_ACCEPT_MS: "500" } });
    ({ client, players } = await signedIn(service, 4));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  const search = (i: Inbox, queue: string, rating: number) =>
    i.socket.addMatchmaker("*", 2, 2, { queue, build: BUILD }, { rating }).then((r) => r.ticket);

  it("answers without a match id while no official map can seat the group", async () => {
    const [ta, tb] = await Promise.all([search(inboxes[0], "1v1", 1500), search(inboxes[1], "1v1", 1500)]);
    const m = await inboxes[0].next("matched");
    assert.equal(m.ticket, ta);
    assert.equal(m.match_id, undefined);
    assert.equal((await inboxes[1].next("matched")).ticket, tb);
  });

  it("matches a 1v1 into a ranked room and a 2v2 into balanced teams", async () => {
    const published = await officialMap(service.nodes[0], client, players[0].session, MAP_FILE);
    assert.deepEqual([published.sha256, published.official, published.players], [MAP.sha256, true, 4]);

    await Promise.all([search(inboxes[0], "1v1", 1500), search(inboxes[1], "1v1", 1540)]);
    const [ma, mb] = [await inboxes[0].next("matched"), await inboxes[1].next("matched")];
    assert.ok(ma.match_id);
    assert.equal(ma.match_id, mb.match_id);
    assert.deepEqual(ma.users.map((u: Received) => u.presence.user_id).sort(), [players[0].id, players[1].id].sort());
    await inboxes[0].socket.joinMatch(ma.match_id, undefined, { build: BUILD, password: "" });
    await inboxes[1].socket.joinMatch(ma.match_id, undefined, { build: BUILD, password: "" });
    const state = await inboxes[0].op(ma.match_id, 100, (s) => s.members.length === 2);
    assert.equal(state.mode, "ranked");
    assert.equal(state.map.sha256, MAP.sha256);
    inboxes[0].send(ma.match_id, 1, { base_revision: state.revision, name: "mine" });
    assert.equal((await inboxes[0].op(ma.match_id, 107)).code, "forbidden");

    // The ranked game starts by itself once both have the map and are ready; nobody starts it
    // by hand. The winner's rating rises by what the loser's falls.
    const hostAt = players.findIndex((p) => p.id === state.host_id);
    const [host, guest] = hostAt === 0 ? [0, 1] : [1, 0];
    inboxes[host].send(ma.match_id, 8, { build: BUILD, map_sha256: MAP.sha256 });
    assert.deepEqual(await inboxes[host].op(ma.match_id, 107), { op: 8, code: "forbidden" });
    for (const n of [host, guest]) inboxes[n].send(ma.match_id, 5, { sha256: MAP.sha256, status: "installed" });
    const seen = await inboxes[host].op(ma.match_id, 100, (s) => Object.keys(s.map_status).length === 2);
    inboxes[guest].send(ma.match_id, 4, { ready: true, revision: seen.revision, build: BUILD, map_sha256: MAP.sha256 });
    const halfReady = await inboxes[host].op(ma.match_id, 100, (s) => Boolean(s.ready[players[guest].id]));
    assert.equal(halfReady.phase, "open", "one ready player does not start it");
    inboxes[host].send(ma.match_id, 4, { ready: true, revision: seen.revision, build: BUILD, map_sha256: MAP.sha256 });
    const game = (await inboxes[guest].op(ma.match_id, 105)).game_id;
    assert.equal((await inboxes[host].op(ma.match_id, 105)).game_id, game);
    for (const [n, result] of [[host, "won"], [guest, "lost"]] as const) {
      const spawn = (await client.rpc(players[n].session, "game.spawn", { game_id: game, offline: true })).payload as Received;
      const res = await fetch(relayKey(spawn.spawn_ini, "ServiceUrl") + "/v1/commands", {
        method: "POST",
        headers: { Authorization: "Bearer " + relayKey(spawn.spawn_ini, "Token"), "Content-Type": "application/json" },
        body: JSON.stringify({ request_id: "q" + n, operation: "finish", payload: { match_id: game, result } }),
      });
      assert.equal(res.status, 200);
    }
    await inboxes[guest].op(ma.match_id, 106);
    const recordFor = async (n: number) =>
      ((await client.rpc(players[n].session, "stats.history", {})).payload as Received).games.find((g: Received) => g.game_id === game);
    const [won, lost] = [await recordFor(host), await recordFor(guest)];
    assert.equal(won.mode, "ranked");
    assert.equal(won.queue, "1v1");
    assert.ok(won.rating_delta > 0);
    assert.equal(lost.rating_delta, -won.rating_delta);
    const nk = service.groups[0].runtime!.nk("local") as Received;
    const stored = nk.storageRead([{ collection: "ratings", key: "1v1", userId: players[host].id }]);
    assert.equal(stored[0].value.rating, 1500 + won.rating_delta);
    for (const i of inboxes.slice(0, 2)) await i.socket.leaveMatch(ma.match_id);

    const ratings = [1540, 1460, 1520, 1480];
    await Promise.all(inboxes.map((i, n) => search(i, "2v2", ratings[n])));
    const found = await Promise.all(inboxes.map((i) => i.next("matched")));
    const id = found[0].match_id;
    assert.ok(found.every((f) => f.match_id === id));
    for (const i of inboxes) await i.socket.joinMatch(id, undefined, { build: BUILD, password: "" });
    const four = await inboxes[0].op(id, 100, (s) => s.members.length === 4);
    const teamOf = (p: Player) => four.slots.find((s: Received) => s.user_id === p.id).team;
    // 1540 with 1460 against 1520 with 1480.
    assert.equal(teamOf(players[0]), teamOf(players[1]));
    assert.equal(teamOf(players[2]), teamOf(players[3]));
    assert.notEqual(teamOf(players[0]), teamOf(players[2]));
    for (const i of inboxes) await i.socket.leaveMatch(id);
  });

  it("closes the ranked room as match_declined when a player does not come", async () => {
    await Promise.all([search(inboxes[2], "1v1", 1500), search(inboxes[3], "1v1", 1500)]);
    const m = await inboxes[2].next("matched");
    await inboxes[3].next("matched");
    await inboxes[2].socket.joinMatch(m.match_id, undefined, { build: BUILD, password: "" });
    assert.deepEqual(await inboxes[2].op(m.match_id, 108), { reason: "match_declined" });
  });

  it("drops a removed ticket", async () => {
    const ticket = await search(inboxes[0], "1v1", 1500);
    await inboxes[0].socket.removeMatchmaker(ticket);
    await search(inboxes[1], "1v1", 1500);
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(inboxes[1].unread("matched"), []);
  });
});
