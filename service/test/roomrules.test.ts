import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import {
  befriend,
  byHost,
  eventually,
  Inbox,
  keyOf,
  nodeOnly,
  officialMap,
  relayKey,
  signedIn,
  startTestService,
  type Player,
  type Received,
} from "./helpers.js";
import { makeMap } from "./mapmaker.js";

const SHA = "5e".repeat(32);
const BUILD = "kest-rules-1";
const MAP_FILE = makeMap({ name: "Rules Crossing", maxPlayers: 2 });

const Op = { Slot: 2, Ready: 4, MapStatus: 5, Kick: 6, Transfer: 7, Chat: 9, Sync: 10, Leave: 12, Spectate: 13 };
const S = { State: 100, Chat: 102, Started: 105, Ended: 106, Error: 107, Closed: 108 };

const join = (inbox: Inbox, id: string, password = "") => inbox.socket.joinMatch(id, undefined, { build: BUILD, password });

async function createRoom(client: Client, host: Player, extra: object = {}): Promise<string> {
  const r = await client.rpc(host.session, "room.create", {
    name: "Rules", mode: "custom", game_mode: 1, password: "", map_sha256: SHA, capacity: 8, build: BUILD, ...extra,
  });
  return (r.payload as { room_id: string }).room_id;
}

// The room's state as `who` holds it now, with everything older marked read.
async function synced(who: Inbox, room: string): Promise<Received> {
  await who.drain();
  who.send(room, Op.Sync);
  return who.op(room, S.State);
}

describe("room rules through nakama-js", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ matchmakerMs: 50, env: { KEST_MATCH_ACCEPT_MS: "2000" } });
    ({ client, players } = await signedIn(service, 5));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  it("answers every request, takes teams up to the seat count and chat lines as long as the chat panel's", async () => {
    const [a, b] = inboxes;
    // Two players and six AIs: eight seated, so teams 1 to 8 (0 to 7 on the wire).
    const id = await createRoom(client, players[0], { ai: [1, 1, 1, 1, 1, 1] });
    await join(a, id);
    await join(b, id);
    await a.op(id, S.State, (s) => s.members.length === 2);
    const mine = (s: Received) => s.slots.find((x: Received) => x.user_id === players[1].id);
    const me = (s: Received) => s.members.find((m: Received) => m.user_id === players[1].id);
    const wide = "漢".repeat(682) + "ab"; // 2048 bytes of UTF-8
    const long = "y".repeat(401);

    // Each case: who sends what, and the refusal, the state the sender is answered with, or the
    // chat line every member receives.
    const cases: { name: string; who: Inbox; op: number; body: object; error?: string; state?: (s: Received) => boolean; line?: string }[] = [
      { name: "team 5 of 8", who: b, op: Op.Slot, body: { slot: 1, team: 4 }, state: (s) => mine(s).team === 4 },
      { name: "team 8 of 8", who: b, op: Op.Slot, body: { slot: 1, team: 7 }, state: (s) => mine(s).team === 7 },
      { name: "team 9 of 8", who: b, op: Op.Slot, body: { slot: 1, team: 8 }, error: "invalid_request" },
      { name: "the host sets an AI's team", who: a, op: Op.Slot, body: { slot: 7, team: 6 }, state: (s) => s.slots[7].team === 6 },
      { name: "a colour", who: b, op: Op.Slot, body: { slot: 1, color: 3 }, state: (s) => mine(s).color === 3 },
      { name: "the same colour again", who: b, op: Op.Slot, body: { slot: 1, color: 3 }, state: (s) => mine(s).color === 3 },
      { name: "host to the current host", who: a, op: Op.Transfer, body: { user_id: players[0].id }, state: (s) => s.host_id === players[0].id },
      { name: "not ready while not ready", who: b, op: Op.Ready, body: { ready: false }, state: (s) => !s.ready[players[1].id] },
      { name: "a chat line of 2048 bytes", who: b, op: Op.Chat, body: { text: wide }, line: wide },
      { name: "a chat line of 401 characters", who: b, op: Op.Chat, body: { text: long }, line: long },
      { name: "a chat line of 2049 bytes", who: b, op: Op.Chat, body: { text: wide + "c" }, error: "invalid_chat" },
      { name: "a chat line with NUL", who: b, op: Op.Chat, body: { text: "a\u0000b" }, error: "invalid_chat" },
      // Nakama reads the message's text into its runtime with the replacement character already in.
      { name: "a chat line with a lone surrogate", who: b, op: Op.Chat, body: { text: "a\ud800b" }, ...byHost({ error: "invalid_chat" }, { line: "a\ufffdb" }) },
      { name: "a blank chat line", who: b, op: Op.Chat, body: { text: " \u3000 " }, error: "invalid_chat" },
      { name: "spectate", who: b, op: Op.Spectate, body: {}, state: (s) => me(s).spectator === true },
      { name: "spectate while spectating", who: b, op: Op.Spectate, body: {}, state: (s) => me(s).spectator === true },
    ];
    for (const c of cases) {
      const base = (await synced(c.who, id)).seq;
      await a.drain();
      c.who.send(id, c.op, c.body);
      if (c.error) {
        const err = await c.who.op(id, S.Error, (e) => e.op === c.op).catch((e) => assert.fail(`${c.name}: ${e.message}`));
        assert.equal(err.code, c.error, c.name);
      } else if (c.state) {
        await c.who.op(id, S.State, (s) => s.seq > base && c.state!(s)).catch((e) => assert.fail(`${c.name}: ${e.message}`));
      } else {
        for (const i of [a, b]) assert.equal((await i.op(id, S.Chat, (l) => l.user_id === players[1].id)).text, c.line, c.name);
      }
    }
    // Teams stop at the seat count: with one player gone to the spectators seven are seated.
    b.send(id, Op.Slot, { slot: 7, team: 7 });
    assert.equal((await b.op(id, S.Error, (e) => e.op === Op.Slot)).code, "forbidden");
    a.send(id, Op.Slot, { slot: 7, team: 7 });
    assert.equal((await a.op(id, S.Error, (e) => e.op === Op.Slot)).code, "invalid_request");
    a.send(id, Op.Leave);
  });

  it("sends join, leave, kick and host lines to every member, and the whole log only to the one who joins", async () => {
    const [a, b, c] = inboxes;
    const [pa, pb, pc] = players;
    const id = await createRoom(client, pa);
    await join(a, id);
    await join(b, id);
    await a.op(id, S.State, (s) => s.members.length === 2);

    // Each case: what happens, the system line it makes, and who must receive it as a line.
    const cases: [string, () => Promise<unknown>, { system: string; text: string }, Inbox[]][] = [
      ["a player joins", () => join(c, id), { system: "joined", text: pc.name }, [a, b]],
      [
        "a player leaves",
        async () => {
          c.send(id, Op.Leave);
          await c.socket.leaveMatch(id);
        },
        { system: "left", text: pc.name },
        [a, b],
      ],
      ["a player comes back", () => join(c, id), { system: "joined", text: pc.name }, [a, b]],
      ["the host kicks a player", async () => a.send(id, Op.Kick, { user_id: pc.id }), { system: "kicked", text: pc.name }, [a, b]],
      ["the host hands over", async () => a.send(id, Op.Transfer, { user_id: pb.id }), { system: "host_changed", text: pb.name }, [a, b]],
    ];
    for (const [name, act, line, seenBy] of cases) {
      await Promise.all([a, b].map((i) => i.drain()));
      await act();
      for (const i of seenBy) {
        const got = await i.op(id, S.Chat, (l) => l.system === line.system);
        assert.deepEqual({ system: got.system, text: got.text }, line, name);
      }
    }
    // The joiner had its own line in the log it was given, not once more as a line.
    const mine = c.unread("match").filter((m: Received) => m.match_id === id && m.op === S.Chat);
    assert.deepEqual(mine, []);
    const log = (await synced(b, id)).chat.map((l: Received) => l.system);
    assert.deepEqual(log, ["joined", "joined", "joined", "left", "joined", "kicked", "host_changed"]);
    for (const i of [a, b]) i.send(id, Op.Leave);
  });

  it("lets a member's invitee into a password room once, and nobody else's", async () => {
    const [a, , , f] = inboxes;
    const [pa, , , pf, pg] = players;
    await befriend(client, pa, pf);
    await befriend(client, pg, pf);
    const id = await createRoom(client, pa, { password: "secret" });
    await join(a, id, "secret");
    await a.op(id, S.State);

    // A friend who is not in the room invites: a notice, no way in.
    await client.rpc(pg.session, "room.invite", { user_id: pf.id, room_id: id });
    await f.next("notification", (n) => n.code === 100 && n.content.room_id === id && n.content.from === pg.name);
    assert.equal(await keyOf(join(f, id)), "room_password");

    await client.rpc(pa.session, "room.invite", { user_id: pf.id, room_id: id });
    const notice = await f.next("notification", (n) => n.code === 100 && n.content.room_id === id && n.content.from === pa.name);
    assert.equal(notice.content.room_name, "Rules");
    await join(f, id);
    await a.op(id, S.State, (s) => s.members.some((m: Received) => m.user_id === pf.id));
    f.send(id, Op.Leave);
    await a.op(id, S.State, (s) => !s.members.some((m: Received) => m.user_id === pf.id));
    await f.socket.leaveMatch(id);
    // Used once: the next time takes the password again.
    assert.equal(await keyOf(join(f, id)), "room_password");
    await join(f, id, "secret");
    await a.op(id, S.State, (s) => s.members.some((m: Received) => m.user_id === pf.id));
    f.send(id, Op.Leave);
    a.send(id, Op.Leave);
  });

  it("refuses an invitation past its window", nodeOnly("the window is a setting of the service it starts"), async () => {
    const quick = await startTestService({ env: { KEST_INVITE_MS: "1" } });
    try {
      const { client: c2, players: [host, friend] } = await signedIn(quick, 2);
      await befriend(c2, host, friend);
      const [h, f] = await Promise.all([host, friend].map((p) => Inbox.open(c2, p.session)));
      const id = await createRoom(c2, host, { password: "secret" });
      await join(h, id, "secret");
      await h.op(id, S.State);
      await c2.rpc(host.session, "room.invite", { user_id: friend.id, room_id: id });
      await f.next("notification", (n) => n.code === 100);
      assert.equal(await keyOf(join(f, id)), "room_password");
      h.close();
      f.close();
    } finally {
      await quick.close();
    }
  });
});

describe("a ranked room and its game", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ matchmakerMs: 50, env: { KEST_MATCH_ACCEPT_MS: "2000" } });
    ({ client, players } = await signedIn(service, 2));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
    await officialMap(service.nodes[0], client, players[0].session, MAP_FILE);
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  // A ranked 1v1 between the two, started; answers the room and the game.
  async function rankedStart(): Promise<{ room: string; game: string }> {
    await Promise.all(inboxes.map((i) => i.socket.addMatchmaker("*", 2, 2, { queue: "1v1", build: BUILD }, { rating: 1500 })));
    const room = (await Promise.all(inboxes.map((i) => i.next("matched"))))[0].match_id as string;
    for (const i of inboxes) await join(i, room);
    const state = await inboxes[0].op(room, S.State, (s) => s.members.length === 2);
    for (const i of inboxes) i.send(room, Op.MapStatus, { sha256: state.map.sha256, status: "installed" });
    const seen = await inboxes[0].op(room, S.State, (s) => Object.keys(s.map_status).length === 2);
    for (const i of inboxes) i.send(room, Op.Ready, { ready: true, revision: seen.revision, build: BUILD, map_sha256: state.map.sha256 });
    const game = (await inboxes[0].op(room, S.Started)).game_id as string;
    return { room, game };
  }

  it("closes after its game as game_over, also when a player reconnected or left during it", async () => {
    const cases: [string, (room: string) => Promise<void>][] = [
      ["nobody moves", async () => {}],
      [
        "the loser reconnects",
        async (room) => {
          inboxes[1].close();
          await inboxes[0].op(room, S.State, (s) => s.members.some((m: Received) => !m.connected));
          inboxes[1] = await Inbox.open(client, players[1].session);
          await join(inboxes[1], room);
          await inboxes[0].op(room, S.State, (s) => s.members.every((m: Received) => m.connected));
        },
      ],
      [
        "the loser leaves the room",
        async (room) => {
          inboxes[1].send(room, Op.Leave);
          await inboxes[0].op(room, S.State, (s) => s.members.length === 1);
        },
      ],
    ];
    for (const [name, during] of cases) {
      const { room, game } = await rankedStart();
      await during(room);
      await client.rpc(players[1].session, "game.abandon", { game_id: game });
      const spawn = (await client.rpc(players[0].session, "game.spawn", { game_id: game, offline: true })).payload as Received;
      const res = await fetch(relayKey(spawn.spawn_ini, "ServiceUrl") + "/v1/commands", {
        method: "POST",
        headers: { Authorization: "Bearer " + relayKey(spawn.spawn_ini, "Token"), "Content-Type": "application/json" },
        body: JSON.stringify({ request_id: "w", operation: "finish", payload: { match_id: game, result: "won" } }),
      });
      assert.equal(res.status, 200);
      await res.text();
      assert.equal((await inboxes[0].op(room, S.Ended)).status, "finished", name);
      assert.deepEqual(await inboxes[0].op(room, S.Closed), { reason: "game_over" }, name);
      // Never reopened for a free re-match.
      const rooms = async () => ((await client.rpc(players[0].session, "lobby.rooms", { mode: "ranked" })).payload as Received).rooms;
      await eventually(rooms, (list) => !list.some((r: Received) => r.id === room));
      // Once out, nobody gets back in (a socket still in the match until it ends would be answered
      // as joined without being asked).
      await inboxes[0].socket.leaveMatch(room);
      assert.notEqual(await keyOf(join(inboxes[0], room)), "accepted", name);
      const record = ((await client.rpc(players[0].session, "stats.history", {})).payload as Received).games.find((g: Received) => g.game_id === game);
      assert.deepEqual(
        record.players.map((p: Received) => [p.user_id, p.result.outcome]),
        [[players[0].id, "win"], [players[1].id, "loss"]],
        name,
      );
      for (const i of inboxes) await i.drain();
    }
  });
});
