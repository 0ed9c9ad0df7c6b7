import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { Inbox, lobbyUpdates, signedIn, startTestService, type Player, type Received } from "./helpers.js";

// The lobby's room lines as the watchers get them, on both hosts.

const SHA = "cd".repeat(32);
const BUILD = "kest-1.0";
const Op = { Settings: 1, Leave: 12, State: 100 };

async function createRoom(client: Client, host: Player, name: string): Promise<string> {
  const r = await client.rpc(host.session, "room.create", {
    name,
    mode: "normal",
    game_mode: 1,
    password: "",
    map_sha256: SHA,
    capacity: 4,
    build: BUILD,
  });
  return (r.payload as { room_id: string }).room_id;
}

const join = (inbox: Inbox, id: string) => inbox.socket.joinMatch(id, undefined, { build: BUILD, password: "" });
const watch = (inbox: Inbox, on: boolean) => inbox.socket.rpc("lobby.watch", JSON.stringify({ watch: on }));

// Every lobby word a watcher gets from now on, read or not: by room, {closed} or the parsed label.
function collect(watcher: Inbox): (id: string) => Received[] {
  const all: Received[] = [];
  const inbox = watcher.socket.onstreamdata;
  watcher.socket.onstreamdata = (data) => {
    all.push(...lobbyUpdates(data));
    inbox(data);
  };
  return (id) => all.filter((l) => l.id === id).map((l) => (l.closed ? { closed: true } : JSON.parse(l.label)));
}

describe("the lobby's room lines", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService();
    ({ client, players } = await signedIn(service, 3));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  it("gives a watcher one line for a burst of changes to a room, with its last state", async () => {
    const [host, watcher] = inboxes;
    const lines = collect(watcher);
    await watch(watcher, true);
    const id = await createRoom(client, players[0], "Burst 0");
    await join(host, id);
    const state = await host.op(id, Op.State);
    // Six renames sent together, each on the revision the one before makes.
    for (let i = 1; i <= 6; i++) host.send(id, Op.Settings, { base_revision: state.revision + i - 1, name: `Burst ${i}` });
    await host.op(id, Op.State, (s) => s.name === "Burst 6");
    await watcher.lobby(id, (w) => w.label?.name === "Burst 6");
    await watcher.settle(); // a round trip: every line sent before it has arrived
    const shown = lines(id).map((l) => (l.closed ? "closed" : `${l.name}/${l.players}`));
    // The room as made, maybe before or after its host came in; then the burst's one word, its
    // last state.
    const before = shown.slice(0, -1);
    assert.equal(shown.at(-1), "Burst 6/1", shown.join(", "));
    assert.ok(before.length <= 2 && before.every((l) => l === "Burst 0/0" || l === "Burst 0/1"), shown.join(", "));
    await watch(watcher, true);
    host.send(id, Op.Leave);
    await watcher.lobby(id, (w) => w.closed === true);
  });

  it("keeps the lobby's feed out of the room listing and lets nobody join it", async () => {
    const [a, b] = inboxes;
    const ids = await Promise.all(["Feed a", "Feed b"].map((name, k) => createRoom(client, players[k], name)));
    // The feed exists once a room has told the lobby of itself.
    await a.socket.rpc("lobby.watch", JSON.stringify({ watch: true }));
    await a.lobby(ids[1]);
    const rooms = async (limit: number) =>
      ((await client.rpc(players[2].session, "lobby.rooms", { limit })).payload as { rooms: { id: string; label: string }[] }).rooms;
    assert.equal((await rooms(1)).length, 1);
    const all = await rooms(500);
    assert.ok(all.every((r) => JSON.parse(r.label).v === 1));
    const listing = await client.listMatches(players[2].session, 100, true);
    const feeds = (listing.matches ?? []).filter((m) => !m.label);
    assert.equal(feeds.length, 1, JSON.stringify(listing.matches));
    await assert.rejects(b.socket.joinMatch(feeds[0].match_id!), (err: Received) => /not_a_room/.test(JSON.stringify(err)));
    for (const [k, id] of ids.entries()) {
      await join(inboxes[k], id);
      inboxes[k].send(id, Op.Leave);
    }
  });

  it("answers a join while a burst of new rooms goes out to a crowd of watchers, and each watcher ends with every room", async () => {
    const { client: c, players: people } = await signedIn(service, 22);
    const sockets = await Promise.all(people.map((p) => Inbox.open(c, p.session)));
    const [host, joiner] = sockets;
    const creators = sockets.slice(2, 10);
    const watchers = sockets.slice(10);
    try {
      await Promise.all(watchers.map((w) => watch(w, true)));
      const room = await createRoom(c, people[0], "Open door");
      await join(host, room);
      // Every creator makes a room, joins it and renames it twice, while the joiner comes in.
      const burst = creators.map(async (creator, k) => {
        const id = await createRoom(c, people[2 + k], `Crowd ${k}`);
        await join(creator, id);
        const { revision } = await creator.op(id, Op.State);
        creator.send(id, Op.Settings, { base_revision: revision, name: `Crowd ${k} b` });
        creator.send(id, Op.Settings, { base_revision: revision + 1, name: `Crowd ${k} c` });
        await creator.op(id, Op.State, (s) => s.name === `Crowd ${k} c`);
        return id;
      });
      const joined = await join(joiner, room);
      assert.equal(joined.match_id, room);
      await joiner.op(room, Op.State, (s) => s.members.length === 2);
      const ids = await Promise.all(burst);
      for (const w of watchers) {
        for (const [k, id] of ids.entries()) {
          await w.lobby(id, (word) => word.label?.name === `Crowd ${k} c`);
        }
      }
      for (const [k, id] of ids.entries()) creators[k].send(id, Op.Leave);
      host.send(room, Op.Leave);
      await Promise.all(ids.map((id) => watchers[0].lobby(id, (word) => word.closed === true)));
    } finally {
      for (const s of sockets) s.close();
    }
  });
});
