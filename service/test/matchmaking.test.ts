// nakama-stack: own — it needs a service with no official map, then one with its own.
// nakama-env: KEST_LAPSE_WAIT_MS=1500
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import { parseTicketQuery, QueryError, scoreTicket } from "../src/host/ticketquery.js";
import type { Service } from "../src/host/service.js";
import { Inbox, keyOf, moduleEnv, nodeOnly, officialMap, register, relayKey, signedIn, startTestService, type Player, type Received } from "./helpers.js";
import { makeMap, sha256 } from "./mapmaker.js";

const BUILD = "kest-3.0";
// Four starts, so it seats 1v1 and 2v2.
const MAP_FILE = makeMap({ name: "Arena", maxPlayers: 4, gameModes: "standard,teamgame", waypoints: { 0: 10010, 1: 20020, 2: 30030, 3: 40040 } });
const MAP = { sha256: sha256(MAP_FILE) };
const ENV = moduleEnv({ KEST_MATCH_ACCEPT_MS: "500", KEST_LAPSE_WAIT_MS: "1000" });
// The first wait of a player who let a found match lapse.
const LAPSE_MS = Number(ENV.KEST_LAPSE_WAIT_MS);

describe("ticket queries as the Node host reads them", () => {
  const score = (query: string, fields: Record<string, string | number>) =>
    scoreTicket(parseTicketQuery(query), new Map(Object.entries(fields).map(([k, v]) => ["properties." + k, v])));
  const ranked = "+properties.pool:1v1_b +properties.rating:>=1100 +properties.rating:<=1900 properties.rating:>=1400 properties.rating:<=1600";

  it("finds tickets by required, excluded and optional terms, and scores the optional ones", () => {
    const cases: [string, string, Record<string, string | number>, number][] = [
      ["anything", "*", {}, 1],
      ["within the near window", ranked, { pool: "1v1_b", rating: 1500 }, 5],
      ["within the wide window only", ranked, { pool: "1v1_b", rating: 1650 }, 4],
      ["at the window's edge", ranked, { pool: "1v1_b", rating: 1900 }, 4],
      ["past the window", ranked, { pool: "1v1_b", rating: 1901 }, -1],
      ["another pool", ranked, { pool: "2v2_b", rating: 1500 }, -1],
      ["a rating as text", ranked, { pool: "1v1_b", rating: "1500" }, -1],
      ["a missing field", ranked, { rating: 1500 }, -1],
      ["a quoted value finds nothing, as on Nakama", '+properties.queue:"1v1"', { queue: "1v1" }, -1],
      ["nor does an escaped one", '+properties.build:"a\\"b\\\\c"', { build: 'a"b\\c' }, -1],
      ["excluding a quoted value excludes nothing", '-properties.queue:"1v1" +properties.queue:1v1', { queue: "1v1" }, 1],
      ["a text that reads as a date is no keyword", "+properties.build:2024-05-01", { build: "2024-05-01" }, -1],
      ["a bare word with dots and dashes", "+properties.build:kest-3.0", { build: "kest-3.0" }, 1],
      ["excluded", "-properties.queue:1v1", { queue: "1v1" }, -1],
      ["not excluded", "-properties.queue:1v1", { queue: "2v2" }, 0],
      ["no optional term holds", "properties.mode:x properties.mode:y", { mode: "z" }, -1],
      ["one optional term holds", "properties.mode:x properties.mode:y", { mode: "y" }, 1],
      ["a bare number finds the number", "+properties.n:5", { n: 5 }, 1],
      ["and the same text", "+properties.n:5", { n: "5" }, 1],
      ["strictly greater", "+properties.n:>5", { n: 5 }, -1],
      ["strictly less, negative", "+properties.n:<-2.5", { n: -3 }, 1],
    ];
    for (const [name, query, fields, expected] of cases) assert.equal(score(query, fields), expected, name);
  });

  it("refuses what it cannot read rather than guess", () => {
    for (const query of ["", "foo", '+properties.a:"x', "+properties.a:>x", "+properties.a:b*", "+properties.a:x^2", "+properties.a:/x/", "+properties.a:a\\-b", "+:x", Array(40).fill("properties.a:x").join(" ")]) {
      assert.throws(() => parseTicketQuery(query), QueryError, query);
    }
  });
});

describe("matchmaking through nakama-js", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ matchmakerMs: 50, env: ENV });
    ({ client, players } = await signedIn(service, 8));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  // The official map as an operator makes it: uploaded by a player, then published. Again is the same.
  const publishMap = async () => {
    const map = await officialMap(service.nodes[0], client, players[7].session, MAP_FILE);
    assert.deepEqual([map.sha256, map.official, map.players], [MAP.sha256, true, 4]);
  };
  // Set-up the page cannot do, written through the Node host's runtime for now.
  const nk = () => service.groups[0].runtime!.nk("local") as Received;
  const storeRating = (p: Player, queue: string, rating: number) =>
    nk().storageWrite([{ collection: "ratings", key: queue, userId: p.id, value: { rating } }]);

  // A ticket as the page sends it: any two, whatever the queue, with the client's own number.
  const search = (i: Inbox, queue: string, rating: number, build = BUILD) =>
    i.socket.addMatchmaker("*", 2, 2, { queue, build }, { rating }).then((r) => r.ticket);
  // Searching in each queue, a ticket that is taken back at once.
  const searchesFreely = async (i: Inbox) => {
    for (const queue of ["1v1", "2v2"]) await i.socket.removeMatchmaker(await search(i, queue, 1500));
  };
  const ids = (m: Received) => m.users.map((u: Received) => u.presence.user_id).sort();
  const idsOf = (...ps: Player[]) => ps.map((p) => p.id).sort();

  it("answers without a match id while no official map can seat the group", async () => {
    const [ta, tb] = await Promise.all([search(inboxes[0], "1v1", 1500), search(inboxes[1], "1v1", 1500)]);
    const m = await inboxes[0].next("matched");
    assert.equal(m.ticket, ta);
    assert.equal(m.match_id, undefined);
    assert.equal((await inboxes[1].next("matched")).ticket, tb);
  });

  it("refuses a ticket of no queue or no build, and a fourth ticket of one socket", async () => {
    const cases: [Record<string, string>, string][] = [
      [{ queue: "3v3", build: BUILD }, "invalid_queue"],
      [{ queue: "toString", build: BUILD }, "invalid_queue"],
      [{ build: BUILD }, "invalid_queue"],
      [{ queue: "1v1" }, "build_mismatch"],
      [{ queue: "1v1", build: "" }, "build_mismatch"],
      [{ queue: "1v1", build: "b".repeat(65) }, "build_mismatch"],
      [{ queue: "1v1", build: "kest\u00013.0" }, "build_mismatch"],
    ];
    for (const [props, key] of cases) {
      assert.equal(await keyOf(inboxes[0].socket.addMatchmaker("*", 2, 2, props, { rating: 1500 })), key, JSON.stringify(props));
    }
    // Tickets of one session never pair with each other, and a session holds three at most.
    const held = [];
    for (let n = 0; n < 3; n++) held.push(await search(inboxes[0], "1v1", 1500));
    assert.equal(await keyOf(search(inboxes[0], "1v1", 1500)), "Error adding to matchmaker");
    for (const t of held) await inboxes[0].socket.removeMatchmaker(t);
    assert.deepEqual(inboxes[0].unread("matched"), []);
  });

  it("pairs only tickets of one queue and one build, whatever the build's text", async () => {
    const [a, b, c, d] = inboxes;
    // Tickets go in one after another: a ticket of "*" that paired with any other would take
    // the older one of the wrong queue or build before the right one came.
    for (const build of [BUILD, 'kest "3.0" \\ beta', "2024-05-01"]) {
      const ta = await search(a, "1v1", 1500, build);
      const tb = await search(b, "2v2", 1500, build);
      const tc = await search(c, "1v1", 1500, build + "x");
      const td = await search(d, "1v1", 1500, build);
      const m = await a.next("matched");
      assert.equal(m.ticket, ta);
      assert.deepEqual(ids(m), idsOf(players[0], players[3]), build);
      assert.equal((await d.next("matched")).ticket, td);
      // The others still wait: their tickets are there to remove.
      await b.socket.removeMatchmaker(tb);
      await c.socket.removeMatchmaker(tc);
    }
  });

  it("rates a new player 1500, whatever the client claims", async () => {
    const [e, f] = players.slice(4);
    const [ie, inf] = inboxes.slice(4);
    await search(ie, "1v1", 2900);
    await search(inf, "1v1", 1500);
    const fresh = await ie.next("matched");
    assert.deepEqual(ids(fresh), idsOf(e, f));
    assert.deepEqual(fresh.users.map((u: Received) => u.numeric_properties.rating), [1500, 1500]);
    assert.equal(fresh.self.string_properties.queue, "1v1");
    await inf.next("matched");
  });

  it("keeps a stored rating apart from one 500 away that claims to be near", nodeOnly("ratings are set through the Node host"), async () => {
    const [g, h] = players.slice(6);
    const [ie, ig, ih] = [inboxes[4], inboxes[6], inboxes[7]];
    // 2000, and a new player claiming 2000: the one that comes later at 2050 pairs with 2000,
    // and the new player still waits.
    storeRating(g, "1v1", 2000);
    storeRating(h, "1v1", 2050);
    await search(ig, "1v1", 2000);
    const waiting = await search(ie, "1v1", 2000);
    await search(ih, "1v1", 1500);
    const far = await ig.next("matched");
    assert.deepEqual(ids(far), idsOf(g, h));
    assert.deepEqual(far.users.map((u: Received) => u.numeric_properties.rating).sort(), [2000, 2050]);
    await ih.next("matched");
    await ie.socket.removeMatchmaker(waiting);
    assert.deepEqual(ie.unread("matched"), []);
  });

  it("drops a removed ticket", async () => {
    const ticket = await search(inboxes[0], "1v1", 1500);
    await inboxes[0].socket.removeMatchmaker(ticket);
    await search(inboxes[1], "1v1", 1500);
    await search(inboxes[2], "1v1", 1500);
    assert.deepEqual(ids(await inboxes[1].next("matched")), idsOf(players[1], players[2]));
    await inboxes[2].next("matched");
    assert.deepEqual(inboxes[0].unread("matched"), []);
  });

  it("matches a 1v1 into a ranked room and a 2v2 into teams balanced by stored ratings", nodeOnly("ratings are set through the Node host"), async () => {
    await publishMap();

    await Promise.all([search(inboxes[0], "1v1", 1500), search(inboxes[1], "1v1", 1540)]);
    const [ma, mb] = [await inboxes[0].next("matched"), await inboxes[1].next("matched")];
    assert.ok(ma.match_id);
    assert.equal(ma.match_id, mb.match_id);
    assert.deepEqual(ids(ma), idsOf(players[0], players[1]));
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
    const before = (n: number) => nk().storageRead([{ collection: "ratings", key: "1v1", userId: players[n].id }])[0]?.value.rating ?? 1500;
    const hostBefore = before(host);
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
    const stored = nk().storageRead([{ collection: "ratings", key: "1v1", userId: players[host].id }]);
    assert.equal(stored[0].value.rating, hostBefore + won.rating_delta);
    for (const i of inboxes.slice(0, 2)) await i.socket.leaveMatch(ma.match_id);

    // Stored 1540 with 1460 against 1520 with 1480; the numbers the clients claim would pair
    // 0 with 3 against 1 with 2.
    const stored2v2 = [1540, 1460, 1520, 1480];
    const claimed = [1540, 1520, 1480, 1460];
    players.slice(0, 4).forEach((p, n) => storeRating(p, "2v2", stored2v2[n]));
    await Promise.all(inboxes.slice(0, 4).map((i, n) => search(i, "2v2", claimed[n])));
    const found = await Promise.all(inboxes.slice(0, 4).map((i) => i.next("matched")));
    const id = found[0].match_id;
    assert.ok(found.every((f) => f.match_id === id));
    for (const i of inboxes.slice(0, 4)) await i.socket.joinMatch(id, undefined, { build: BUILD, password: "" });
    const four = await inboxes[0].op(id, 100, (s) => s.members.length === 4);
    const teamOf = (p: Player) => four.slots.find((s: Received) => s.user_id === p.id).team;
    assert.equal(teamOf(players[0]), teamOf(players[1]));
    assert.equal(teamOf(players[2]), teamOf(players[3]));
    assert.notEqual(teamOf(players[0]), teamOf(players[2]));
    for (const i of inboxes.slice(0, 4)) await i.socket.leaveMatch(id);
  });

  it("closes the ranked room as match_declined when a player does not come", async () => {
    await publishMap();
    await Promise.all([search(inboxes[2], "1v1", 1500), search(inboxes[3], "1v1", 1500)]);
    const m = await inboxes[2].next("matched");
    await inboxes[3].next("matched");
    await inboxes[2].socket.joinMatch(m.match_id, undefined, { build: BUILD, password: "" });
    assert.deepEqual(await inboxes[2].op(m.match_id, 108), { reason: "match_declined" });
  });

  it("makes a player who lets found matches lapse wait before searching again, longer each time", async () => {
    await publishMap();
    const fresh = await Promise.all([0, 1, 2].map(() => register(client)));
    const [di, vi, wi] = await Promise.all(fresh.map((p) => Inbox.open(client, p.session)));
    const [d] = fresh;
    const lapse = async (p: Player) =>
      (await client.readStorageObjects(p.session, { object_ids: [{ collection: "matchmaking", key: "lapses", user_id: p.id }] })).objects[0]?.value as Received;
    // d and the victim are matched; the victim comes, d does not.
    const lapseAgainst = async (victim: Inbox) => {
      await Promise.all([search(di, "1v1", 1500), search(victim, "1v1", 1500)]);
      const found = await victim.next("matched");
      await di.next("matched");
      await victim.socket.joinMatch(found.match_id, undefined, { build: BUILD, password: "" });
      assert.deepEqual(await victim.op(found.match_id, 108), { reason: "match_declined" });
      await victim.socket.leaveMatch(found.match_id);
    };
    // name, the victim of d's lapse (the one who came), how many lapses d has then, the wait they cost
    const rows: [string, number, number, number][] = [
      ["a first lapse", 1, 1, LAPSE_MS],
      ["a second lapse doubles the wait", 2, 2, 2 * LAPSE_MS],
    ];
    for (const [name, v, count, wait] of rows) {
      const victim = [di, vi, wi][v];
      await lapseAgainst(victim);
      const held = await lapse(d);
      assert.deepEqual([held.count, held.until - held.at], [count, wait], name);
      assert.equal(await keyOf(search(di, "1v1", 1500)), "queue_wait", name);
      assert.equal(await keyOf(search(di, "2v2", 1500)), "queue_wait", name);
      // Who came is not held back.
      await searchesFreely(victim);
      assert.equal(await lapse(fresh[v]), undefined, name);
      // Once the wait is over, d searches again.
      await new Promise((r) => setTimeout(r, Math.max(0, held.until - Date.now())));
      for (let key = ""; key !== "accepted"; ) {
        key = await keyOf(search(di, "2v2", 1500).then((t) => di.socket.removeMatchmaker(t)));
        if (key !== "accepted") {
          assert.equal(key, "queue_wait", name);
          await new Promise((r) => setTimeout(r, 200));
        }
      }
    }
    for (const i of [di, vi, wi]) i.close();
  });

  it("limits how often a player adds itself to the matchmaker", async () => {
    const p = await register(client);
    const i = await Inbox.open(client, p.session);
    const started = Date.now();
    let added = 0;
    let key = "";
    while (added < 100) {
      key = await keyOf(search(i, "1v1", 1500).then((t) => i.socket.removeMatchmaker(t)));
      if (key !== "accepted") break;
      added++;
    }
    assert.equal(key, "rate_limited");
    // The burst of twenty, what refilled meanwhile (one a second), and a call or two that two
    // runtime VMs may let through at the same instant.
    assert.ok(added >= 10 && added <= 20 + (Date.now() - started) / 1000 + 2, String(added));
    // Another player is not held back by it.
    await searchesFreely(inboxes[5]);
    i.close();
  });
});
