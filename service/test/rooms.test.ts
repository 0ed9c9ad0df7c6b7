import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { eventually, Inbox, keyOf, signedIn, startTestService, type Player, type Received } from "./helpers.js";

const SHA = "ab".repeat(32);
const BUILD = "kest-1.0";

const Op = { Settings: 1, Slot: 2, SlotConfig: 3, Ready: 4, MapStatus: 5, Kick: 6, Transfer: 7, Start: 8, Chat: 9, Sync: 10, Take: 11, Leave: 12, Spectate: 13 };
const S = { State: 100, Chat: 102, Rejected: 104, Started: 105, Error: 107, Closed: 108, Kicked: 109 };

async function createRoom(client: Client, host: Player, extra: object = {}): Promise<string> {
  const r = await client.rpc(host.session, "room.create", {
    name: "Evening",
    mode: "normal",
    game_mode: 1,
    password: "",
    map_sha256: SHA,
    capacity: 4,
    build: BUILD,
    ...extra,
  });
  return (r.payload as { room_id: string }).room_id;
}

const join = (inbox: Inbox, id: string, password = "", build = BUILD) => inbox.socket.joinMatch(id, undefined, { build, password });

describe("rooms through nakama-js", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ env: { KEST_ROOM_GRACE_MS: "400", KEST_ROOM_EMPTY_MS: "400" } });
    ({ client, players } = await signedIn(service, 3));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  it("creates, lists, streams the label and refuses wrong passwords and builds", async () => {
    const [a, b] = inboxes;
    await a.socket.rpc("lobby.watch", JSON.stringify({ watch: true }));
    const id = await createRoom(client, players[0], { password: "pw" });
    assert.match(id, new RegExp(`^[0-9a-f-]{36}\\.${service.nodes[0].name}$`));

    const match = await join(a, id, "pw");
    assert.equal(match.match_id, id);
    const first = await a.op(id, S.State);
    assert.equal(first.host_id, players[0].id);
    assert.equal(first.locked, true);
    assert.equal(first.phase, "open");
    assert.equal(first.slots[0].user_id, players[0].id);
    assert.deepEqual(first.chat.map((c: Received) => c.system), ["joined"]);
    assert.equal("password" in first, false);

    const { label } = await a.lobby(id, (w) => w.label?.players === 1);
    assert.deepEqual(
      { v: label.v, players: label.players, max: label.max, host: label.host, phase: label.phase, locked: label.locked },
      { v: 1, players: 1, max: 4, host: players[0].name, phase: "open", locked: true },
    );

    const listed = async (filters: object) =>
      ((await client.rpc(players[1].session, "lobby.rooms", { build: "", mode: "", state: "", map: "", limit: 500, ...filters }))
        .payload as { rooms: { id: string }[] }).rooms.map((r) => r.id);
    await eventually(() => listed({ build: BUILD, state: "open", map: SHA }), (ids) => ids.includes(id));
    assert.ok(!(await listed({ build: "other" })).includes(id));
    assert.ok(!(await listed({ mode: "ranked" })).includes(id));
    await eventually(
      () => client.listMatches(players[1].session, 100, true, undefined, 0, 100, `+label.build:${BUILD} +label.phase:open`),
      (fallback) => Boolean(fallback.matches?.some((m) => m.match_id === id)),
    );

    assert.equal(await keyOf(join(b, id, "wrong")), "room_password");
    assert.equal(await keyOf(join(b, id, "pw", "kest-0.9")), "build_mismatch");
    assert.equal(await keyOf(join(b, `00000000-0000-0000-0000-000000000000.${service.nodes[0].name}`)), "Match not found");
    await join(b, id, "pw");
    const both = await b.op(id, S.State, (s) => s.members.length === 2);
    assert.equal(both.slots[1].user_id, players[1].id);
    await a.socket.rpc("lobby.watch", JSON.stringify({ watch: false }));
    // Closed again: a user keeps only two rooms open.
    a.send(id, Op.Leave);
    await b.op(id, S.Closed);
  });

  it("creates rooms as asked, AI seats included, and refuses bad requests with their keys", async () => {
    const cases: [object, string][] = [
      [{ mode: "ranked" }, "invalid_mode"],
      [{ map_sha256: SHA.toUpperCase() }, "map_digest"],
      [{ capacity: 9 }, "invalid_room"],
      [{ name: "x".repeat(49) }, "invalid_room"],
      [{ name: "  " }, "invalid_room"],
      [{ game_mode: 3 }, "invalid_mode"],
      [{ options: { credits: -5 } }, "invalid_options"],
      [{ ai: [1, 1, 1, 1] }, "invalid_room"],
      [{ ai: [3] }, "invalid_room"],
      [{ build: "" }, "build_mismatch"],
    ];
    for (const [extra, key] of cases) assert.equal(await keyOf(createRoom(client, players[0], extra)), key, JSON.stringify(extra));

    const id = await createRoom(client, players[0], { ai: [2, 0], options: { credits: 5000, crates: false } });
    await join(inboxes[0], id);
    const state = await inboxes[0].op(id, S.State);
    assert.deepEqual(state.slots.map((s: Received) => [s.kind, s.difficulty]), [["human", undefined], ["open", undefined], ["ai", 0], ["ai", 2]]);
    assert.deepEqual([state.options.credits, state.options.crates, state.game_mode], [5000, false, 1]);
    inboxes[0].send(id, Op.Leave);
  });

  it("lets a member change only its own slot, the host the rest, and ties ready marks to the revision", async () => {
    const [a, b] = inboxes;
    const id = await createRoom(client, players[0]);
    await join(a, id);
    await a.op(id, S.State);
    await join(b, id);
    let state = await a.op(id, S.State, (s) => s.members.length === 2);

    // Each case: who sends, what, and the error key or the check of the next state.
    const cases: { who: Inbox; op: number; body: object; error?: string; check?: (s: Received) => boolean }[] = [
      { who: b, op: Op.Slot, body: { slot: 1, color: 3 }, check: (s) => s.slots[1].color === 3 },
      { who: b, op: Op.Slot, body: { slot: 0, color: 4 }, error: "forbidden" },
      { who: a, op: Op.Slot, body: { slot: 0, color: 3 }, error: "color_taken" },
      { who: a, op: Op.Slot, body: { slot: 1, team: 1 }, check: (s) => s.slots[1].team === 1 },
      { who: b, op: Op.Settings, body: { base_revision: 0, name: "Mine" }, error: "forbidden" },
      { who: a, op: Op.Settings, body: { base_revision: 1, name: "Old" }, error: "stale_revision" },
      { who: b, op: Op.Kick, body: { user_id: players[0].id }, error: "forbidden" },
      { who: a, op: Op.SlotConfig, body: { slot: 1, kind: "ai" }, error: "invalid_slot" },
      { who: a, op: Op.SlotConfig, body: { slot: 3, kind: "ai", difficulty: 2 }, check: (s) => s.slots[3].kind === "ai" && s.slots[3].difficulty === 2 },
      { who: a, op: Op.Slot, body: { slot: 3, difficulty: 0 }, check: (s) => s.slots[3].difficulty === 0 },
      { who: b, op: Op.Slot, body: { slot: 3, difficulty: 1 }, error: "forbidden" },
      { who: b, op: 99, body: {}, error: "unknown_operation" },
    ];
    for (const c of cases) {
      const before = state;
      c.who.send(id, c.op, c.body);
      if (c.error) {
        const err = await c.who.op(id, S.Error, (e) => e.code === c.error);
        assert.equal(err.op, c.op);
      } else {
        state = await a.op(id, S.State, (s) => s.seq > before.seq && c.check!(s));
        assert.ok(state.revision > before.revision, `op ${c.op} raises the revision`);
      }
    }

    // A picked map comes as its digest beside the record's fields; `name` is then the map's.
    const other = "cd".repeat(32);
    a.send(id, Op.Settings, { base_revision: state.revision, map: other, name: "Glacier", players: 2, game_modes: ["duel"] });
    state = await a.op(id, S.State, (s) => s.map.sha256 === other);
    assert.deepEqual([state.name, state.map.name, state.map.players, state.game_modes, state.game_mode], ["Evening", "Glacier", 2, [6], 6]);

    // Ready on the right revision, then a change makes the mark stale.
    b.send(id, Op.Ready, { ready: true, revision: state.revision, build: BUILD, map_sha256: SHA });
    assert.equal((await b.op(id, S.Error, (e) => e.op === Op.Ready)).code, "map_mismatch");
    b.send(id, Op.Ready, { ready: true, revision: state.revision - 1, build: BUILD, map_sha256: other });
    assert.equal((await b.op(id, S.Error, (e) => e.op === Op.Ready)).code, "stale_revision");
    b.send(id, Op.Ready, { ready: true, revision: state.revision, build: BUILD, map_sha256: other });
    state = await a.op(id, S.State, (s) => s.ready[players[1].id]?.revision === s.revision);
    b.send(id, Op.Slot, { slot: 1, country: 2 });
    state = await a.op(id, S.State, (s) => s.slots[1].country === 2);
    assert.notEqual(state.ready[players[1].id].revision, state.revision);

    // Chat reaches everyone as one line; Sync answers the whole state with the log.
    b.send(id, Op.Chat, { text: "gl hf" });
    const line = await a.op(id, S.Chat, (l) => !l.system);
    assert.deepEqual({ user: line.user_id, text: line.text }, { user: players[1].id, text: "gl hf" });
    b.send(id, Op.Chat, { text: "" });
    assert.equal((await b.op(id, S.Error, (e) => e.op === Op.Chat)).code, "invalid_chat");
    b.send(id, Op.Sync);
    const synced = await b.op(id, S.State, (s) => Array.isArray(s.chat) && s.chat.some((c: Received) => c.text === "gl hf"));
    assert.ok(synced.seq >= state.seq);

    // Transfer, then the new host kicks the old one, who cannot come back.
    a.send(id, Op.Transfer, { user_id: players[1].id });
    await a.op(id, S.State, (s) => s.host_id === players[1].id);
    b.send(id, Op.Kick, { user_id: players[0].id });
    await a.op(id, S.Kicked);
    const after = await b.op(id, S.State, (s) => s.members.length === 1);
    assert.equal(after.slots[0].kind, "open");
    // The kick takes the socket out of the match after the handler returns (Nakama's presence
    // list changes then); a join before that finds it still in and is answered as joined.
    await b.next("matchpresence", (e) => e.match_id === id && (e.leaves ?? []).some((l: Received) => l.user_id === players[0].id));
    assert.equal(await keyOf(join(a, id)), "room_kicked");
    // The last member leaving closes the room.
    b.send(id, Op.Leave);
    const rooms = async () => ((await client.rpc(players[1].session, "lobby.rooms", {})).payload as { rooms: { id: string }[] }).rooms;
    for (let i = 0; i < 20 && (await rooms()).some((r) => r.id === id); i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(!(await rooms()).some((r) => r.id === id));
  });

  it("refuses a blocked start, starts when clear, and passes the host on when it leaves", async () => {
    const [a, b, c] = inboxes;
    const id = await createRoom(client, players[0], { capacity: 2 });
    await join(a, id);
    await a.op(id, S.State);
    a.send(id, Op.Start, { build: BUILD, map_sha256: SHA });
    assert.deepEqual((await a.op(id, S.Rejected)).reasons, ["not_enough_players"]);

    await join(b, id);
    await join(c, id); // no seat left: a spectator
    let state = await a.op(id, S.State, (s) => s.members.length === 3);
    assert.equal(state.members.find((m: Received) => m.user_id === players[2].id).spectator, true);
    c.send(id, Op.Leave);
    state = await a.op(id, S.State, (s) => s.members.length === 2);

    a.send(id, Op.Start, { build: "other", map_sha256: "" });
    assert.deepEqual((await a.op(id, S.Rejected)).reasons, ["build_mismatch", "map_mismatch", "players_not_ready"]);

    b.send(id, Op.MapStatus, { sha256: SHA, status: "installed" });
    state = await a.op(id, S.State, (s) => s.map_status[players[1].id] === "installed");
    b.send(id, Op.Ready, { ready: true, revision: state.revision, build: BUILD, map_sha256: SHA });
    await a.op(id, S.State, (s) => Boolean(s.ready[players[1].id]));
    a.send(id, Op.Start, { build: BUILD, map_sha256: SHA });
    const started = await b.op(id, S.Started);
    assert.match(started.game_id, /^[0-9a-f-]{36}$/);
    await b.op(id, S.State, (s) => s.phase === "connecting" && s.game_id === started.game_id);
    await b.op(id, S.State, (s) => s.phase === "playing");
    b.send(id, Op.Slot, { slot: 1, color: 1 });
    assert.equal((await b.op(id, S.Error, (e) => e.op === Op.Slot)).code, "room_locked");
  });

  it("the host leaving an open room closes it for everyone, even when the leave arrives after the socket left", async () => {
    for (const leaveMatchToo of [false, true]) {
      const { players: more, client: c2 } = await signedIn(service, 2);
      const [x, y] = await Promise.all(more.map((p) => Inbox.open(c2, p.session)));
      const id = await createRoom(c2, more[0]);
      await join(x, id);
      await join(y, id);
      await y.op(id, S.State, (s) => s.members.length === 2);
      x.send(id, Op.Leave);
      if (leaveMatchToo) await x.socket.leaveMatch(id);
      assert.equal((await y.op(id, S.Closed)).reason, "host_left");
      assert.equal(await keyOf(join(y, id)), "Match not found");
      x.close();
      y.close();
    }
  });

  it("keeps a dropped member's seat for the grace period, passes the host on, and closes an empty room", async () => {
    const { players: more, client: c2 } = await signedIn(service, 2);
    const [x, y] = await Promise.all(more.map((p) => Inbox.open(c2, p.session)));
    const watcher = inboxes[2];
    await watcher.socket.rpc("lobby.watch", JSON.stringify({ watch: true }));
    const id = await createRoom(c2, more[0]);
    await join(x, id);
    await join(y, id);
    await y.op(id, S.State, (s) => s.members.length === 2);

    x.close();
    const away = await y.op(id, S.State, (s) => s.members.some((m: Received) => !m.connected));
    assert.equal(away.host_id, more[0].id);
    const gone = await y.op(id, S.State, (s) => s.members.length === 1, 3000);
    assert.equal(gone.host_id, more[1].id);
    assert.deepEqual(gone.chat ?? [], []);
    y.send(id, Op.Sync);
    const log = await y.op(id, S.State, (s) => Array.isArray(s.chat));
    assert.deepEqual(log.chat.slice(-2).map((l: Received) => l.system), ["timed_out", "host_changed"]);

    y.send(id, Op.Leave);
    await watcher.lobby(id, (w) => w.closed === true);
    assert.equal(await keyOf(join(inboxes[0], id)), "Match not found");
    y.close();
  });

  it("relays a match made by a client to its other members, and ends it when it empties", async () => {
    const [a, b, c] = inboxes;
    const made = await a.socket.createMatch();
    // Nakama leaves a false flag out of the answer.
    assert.equal(made.authoritative ?? false, false);
    const joined = await b.socket.joinMatch(made.match_id);
    assert.deepEqual(joined.presences.map((p) => p.user_id), [players[0].id]);
    await a.next("matchpresence", (e) => e.match_id === made.match_id && (e.joins ?? []).some((j: Received) => j.user_id === players[1].id));
    await c.socket.joinMatch(made.match_id);
    a.send(made.match_id, 3, { move: "e4" });
    const got = await b.next("match", (m) => m.match_id === made.match_id);
    assert.deepEqual([got.op, got.body], [3, { move: "e4" }]);
    await c.next("match", (m) => m.match_id === made.match_id);
    assert.deepEqual(a.unread("match").filter((m: Received) => m.match_id === made.match_id), []);
    // Never among the rooms (Nakama lists relayed matches only when not asked for authoritative ones).
    const listed = await client.listMatches(players[0].session, 100, true);
    assert.ok(!listed.matches?.some((m) => m.match_id === made.match_id));
    for (const i of [a, b, c]) await i.socket.leaveMatch(made.match_id);
    assert.equal(await keyOf(a.socket.joinMatch(made.match_id)), "Match not found");
  });
});

describe("open rooms per user", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  it("keeps at most two open rooms per user, a burst included, and frees a place when one closes", async () => {
    const { players: more, client: c2 } = await signedIn(service, 2);
    const [owner, other] = more;
    const [x, y] = await Promise.all(more.map((p) => Inbox.open(c2, p.session)));
    const attempt = (n: number) =>
      createRoom(c2, owner, { name: `Burst ${n}` }).then(
        (id) => ({ id, key: "" }),
        async (err) => ({ id: "", key: await keyOf(Promise.reject(err)) }),
      );
    const burst = await Promise.all([0, 1, 2, 3, 4].map(attempt));
    const made = burst.filter((t) => t.id).map((t) => t.id);
    assert.equal(made.length, 2, JSON.stringify(burst));
    assert.deepEqual(burst.filter((t) => !t.id).map((t) => t.key), ["room_limit", "room_limit", "room_limit"]);
    // Members keep both open (a room nobody enters closes by itself after a while).
    await join(y, made[1]);
    await join(x, made[0]);
    await join(y, made[0]);
    assert.equal((await attempt(5)).key, "room_limit");
    // Another user's rooms are its own.
    assert.match(await createRoom(c2, other), /^[0-9a-f-]{36}\./);

    // One closes (its host leaves): a place is free as soon as its members hear of it.
    await y.op(made[0], S.State, (s) => s.members.length === 2);
    x.send(made[0], Op.Leave);
    assert.equal((await y.op(made[0], S.Closed)).reason, "host_left");
    const again = await attempt(6);
    assert.ok(again.id, again.key);
    assert.equal((await attempt(7)).key, "room_limit");
    x.close();
    y.close();
  });
});
