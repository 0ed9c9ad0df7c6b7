import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { Inbox, nodeOnly, signedIn, startTestService, type Player, type Received } from "./helpers.js";

const SHA = "12".repeat(32);
const BUILD = "kest-4.0";

describe("room faults", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let a: Inbox, b: Inbox, c: Inbox;
  let room: string;

  before(async () => {
    service = await startTestService({ env: { KEST_ROOM_GRACE_MS: "5000" } });
    ({ client, players } = await signedIn(service, 3));
    [a, b, c] = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
    room = ((await client.rpc(players[0].session, "room.create", {
      name: "Faults", mode: "custom", game_mode: 1, password: "", map_sha256: SHA, capacity: 4, build: BUILD,
    })).payload as { room_id: string }).room_id;
    await a.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
    await b.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
    await a.op(room, 100, (s) => s.members.length === 2);
  });
  after(async () => {
    for (const i of [a, b, c]) i.close();
    await service.close();
  });

  // The room's state as the sender sees it now.
  const sync = async (who: Inbox): Promise<Received> => {
    await who.drain();
    who.send(room, 10);
    return who.op(room, 100);
  };

  it("refuses malformed match data with op 107 and changes nothing", async () => {
    const before = await sync(b);
    const bytes = (text: string) => new TextEncoder().encode(text);
    const cases: [string, () => void, number, string][] = [
      ["not JSON", () => void b.socket.sendMatchState(room, 2, bytes("{slot:")), 2, "invalid_request"],
      ["a JSON list", () => void b.socket.sendMatchState(room, 2, bytes("[1]")), 2, "invalid_request"],
      ["wrong types", () => b.send(room, 2, { slot: "1", color: 2 }), 2, "invalid_slot"],
      ["an unknown op", () => b.send(room, 77, {}), 77, "unknown_operation"],
      // Over the room's 16 KiB, under the socket's frame limit (a larger frame ends the socket).
      ["a big message", () => b.send(room, 9, { text: "x".repeat(20_000) }), 9, "invalid_request"],
      ["a member's host op", () => b.send(room, 3, { slot: 3, kind: "ai" }), 3, "forbidden"],
    ];
    for (const [name, send, op, code] of cases) {
      send();
      const err = await b.op(room, 107, (e) => e.op === op);
      assert.equal(err.code, code, name);
    }
    // Someone outside the room is not heard at all.
    c.send(room, 9, { text: "hi" });
    c.send(room, 1, { base_revision: before.revision, name: "taken" });
    const now = await sync(b);
    assert.deepEqual({ ...now, chat: undefined, seq: 0 }, { ...before, chat: undefined, seq: 0 });
    assert.equal(now.seq, before.seq);
    assert.deepEqual(c.unread("match"), []);
  });

  it("drops a socket that sends a 1 MB frame, keeps its seat, and lets it back in", async () => {
    const before = await sync(a);
    const seat = before.slots.findIndex((s: Received) => s.user_id === players[1].id);
    void b.socket.sendMatchState(room, 9, new TextEncoder().encode(JSON.stringify({ text: "y".repeat(1_000_000) })));
    await b.next("disconnect");
    const away = await a.op(room, 100, (s) => s.members.some((m: Received) => m.user_id === players[1].id && !m.connected));
    assert.equal(away.revision, before.revision);
    assert.equal(away.slots[seat].user_id, players[1].id);

    b = await Inbox.open(client, players[1].session);
    await b.socket.joinMatch(room, undefined, { build: BUILD, password: "" });
    const back = await a.op(room, 100, (s) => s.members.every((m: Received) => m.connected));
    assert.equal(back.slots[seat].user_id, players[1].id);
    assert.equal(back.members.length, 2);
  });

  it("drops match data past the per-socket budget instead of echoing a flood to the room", nodeOnly("its own per-socket budget; Nakama sets none"), async () => {
    const own = ((await client.rpc(players[2].session, "room.create", {
      name: "Flood", mode: "custom", game_mode: 1, password: "", map_sha256: SHA, capacity: 2, build: BUILD,
    })).payload as { room_id: string }).room_id;
    await c.socket.joinMatch(own, undefined, { build: BUILD, password: "" });
    await c.op(own, 100);
    for (let n = 0; n < 150; n++) c.send(own, 9, { text: "f" + n });
    await new Promise((r) => setTimeout(r, 400));
    const lines = c.unread("match").filter((m: Received) => m.match_id === own && m.op === 102);
    // The burst of 60, and a few more as the budget refills.
    assert.ok(lines.length >= 55 && lines.length <= 70, `${lines.length} lines`);
    assert.equal(lines[0].body.text, "f0");
  });
});
