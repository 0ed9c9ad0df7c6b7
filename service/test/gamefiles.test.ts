import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { Inbox, keyOf, signedIn, startTestService, type Player, type Received } from "./helpers.js";

// Game files digests: each member reports its own at join (metadata `files`) and again with op 15;
// the start waits until every member's files are the host's, and ranked tickets pair only equal files.

const SHA = "cd".repeat(32);
const BUILD = "kest-files-1";
const X = "1a".repeat(32);
const Y = "2b".repeat(32);

const Op = { Ready: 4, MapStatus: 5, Start: 8, Sync: 10, Leave: 12, Files: 15 };
const S = { State: 100, Rejected: 104, Started: 105, Error: 107 };

const join = (inbox: Inbox, id: string, files?: string) =>
  inbox.socket.joinMatch(id, undefined, files === undefined ? { build: BUILD, password: "" } : { build: BUILD, password: "", files });

const filesOf = (s: Received, p: Player) => s.members.find((m: Received) => m.user_id === p.id)?.files;

describe("game files digests through nakama-js", () => {
  let service: Service;
  let client: Client;
  let players: Player[];
  let inboxes: Inbox[];

  before(async () => {
    service = await startTestService({ matchmakerMs: 50 });
    ({ client, players } = await signedIn(service, 6));
    inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
  });
  after(async () => {
    for (const i of inboxes) i.close();
    await service.close();
  });

  const createRoom = async (host: Player): Promise<string> => {
    const r = await client.rpc(host.session, "room.create", {
      name: "Files", mode: "normal", game_mode: 1, password: "", map_sha256: SHA, capacity: 2, build: BUILD,
    });
    return (r.payload as { room_id: string }).room_id;
  };

  // Host k and member k+1 in a room, the member ready with the map: only the files can still
  // block. Each player hosts two open rooms at most, and a room whose game started stays open.
  const readyPair = async (k: number, hostFiles?: string, memberFiles?: string): Promise<string> => {
    const [a, b] = inboxes.slice(k, k + 2);
    const id = await createRoom(players[k]);
    await join(a, id, hostFiles);
    await join(b, id, memberFiles);
    const state = await b.op(id, S.State, (s) => s.members.length === 2);
    b.send(id, Op.MapStatus, { sha256: SHA, status: "installed" });
    b.send(id, Op.Ready, { ready: true, revision: state.revision, build: BUILD, map_sha256: SHA });
    await a.op(id, S.State, (s) => Boolean(s.ready[players[k + 1].id]) && s.map_status[players[k + 1].id] === "installed");
    return id;
  };

  const leaveBoth = async (id: string, k = 0) => {
    for (const i of inboxes.slice(k, k + 2)) {
      i.send(id, Op.Leave);
      await i.socket.leaveMatch(id).catch(() => {});
      await i.drain();
    }
  };

  it("takes a well-formed digest or none at join and refuses any other form", async () => {
    const [a, b] = inboxes;
    const id = await createRoom(players[0]);
    await join(a, id, X);
    await a.op(id, S.State);
    const cases: [string, string | undefined, string][] = [
      ["upper-case hex", X.toUpperCase(), "invalid_request"],
      ["63 characters", X.slice(1), "invalid_request"],
      ["65 characters", X + "a", "invalid_request"],
      ["not hex", "g".repeat(64), "invalid_request"],
      ["with a NUL", X.slice(0, 63) + "\u0000", "invalid_request"],
    ];
    for (const [name, files, key] of cases) assert.equal(await keyOf(join(b, id, files)), key, name);
    // Accepted forms, each as the member's digest in the state every member is sent.
    for (const [files, shown] of [[Y, Y], [undefined, ""], ["", ""]] as [string | undefined, string][]) {
      await join(b, id, files);
      const state = await a.op(id, S.State, (s) => s.members.length === 2 && filesOf(s, players[1]) === shown);
      assert.equal(filesOf(state, players[0]), X);
      b.send(id, Op.Leave);
      await b.socket.leaveMatch(id);
      await a.op(id, S.State, (s) => s.members.length === 1);
    }
    await leaveBoth(id);
  });

  it("refuses the start while a member's files are not the host's and names who differs", async () => {
    // host's files, member's files, what the start answers: "member" named, or a start.
    const cases: [string, string | undefined, string | undefined, "member" | "starts"][] = [
      ["equal digests", X, X, "starts"],
      ["one file changed", X, Y, "member"],
      ["the member reports none", X, undefined, "member"],
      ["the host reports none", undefined, X, "member"],
      ["nobody reports any (older launchers)", "", undefined, "starts"],
    ];
    for (const [n, [name, hostFiles, memberFiles, expected]] of cases.entries()) {
      const k = (n * 2) % 6;
      const a = inboxes[k];
      const id = await readyPair(k, hostFiles, memberFiles);
      a.send(id, Op.Start, { build: BUILD, map_sha256: SHA });
      if (expected === "starts") {
        assert.match((await a.op(id, S.Started)).game_id, /^[0-9a-f-]{36}$/, name);
      } else {
        const rejected = await a.op(id, S.Rejected);
        assert.deepEqual(rejected.reasons, ["files_mismatch"], name);
        assert.deepEqual(rejected.files_differ, [players[k + 1].id], name);
      }
      await leaveBoth(id, k);
    }
  });

  it("takes a changed digest with op 15, after which the start goes ahead", async () => {
    const [a, b] = inboxes.slice(4, 6);
    const id = await readyPair(4, X, Y);
    a.send(id, Op.Start, { build: BUILD, map_sha256: SHA });
    assert.deepEqual((await a.op(id, S.Rejected)).reasons, ["files_mismatch"]);
    // Malformed reports are refused and change nothing; the same digest again is answered with a newer state.
    for (const body of [{ files: X.toUpperCase() }, { files: 7 }, { files: X + "0" }]) {
      b.send(id, Op.Files, body);
      assert.equal((await b.op(id, S.Error, (e) => e.op === Op.Files)).code, "invalid_request", JSON.stringify(body));
    }
    await b.drain();
    b.send(id, Op.Files, { files: Y });
    const same = await b.op(id, S.State);
    assert.equal(filesOf(same, players[5]), Y);
    // The member verified its files: now they are the host's, and every member sees it.
    b.send(id, Op.Files, { files: X });
    await a.op(id, S.State, (s) => filesOf(s, players[5]) === X);
    a.send(id, Op.Start, { build: BUILD, map_sha256: SHA });
    await b.op(id, S.Started);
    await leaveBoth(id, 4);
  });

  it("pairs ranked tickets only with the same game files", async () => {
    const [, , c, d, e, f] = inboxes;
    const search = (i: Inbox, files?: string) =>
      i.socket.addMatchmaker("*", 2, 2, files === undefined ? { queue: "1v1", build: BUILD } : { queue: "1v1", build: BUILD, files }, { rating: 1500 }).then((r) => r.ticket);
    assert.equal(await keyOf(search(c, X.toUpperCase())), "invalid_request");
    // One after another: a ticket that paired across files would take the older one of other files.
    const tc = await search(c, X);
    const td = await search(d, Y);
    const te = await search(e, undefined);
    const tf = await search(f, X);
    const m = await c.next("matched");
    assert.equal(m.ticket, tc);
    assert.deepEqual(m.users.map((u: Received) => u.presence.user_id).sort(), [players[2].id, players[5].id].sort());
    assert.deepEqual(m.users.map((u: Received) => u.string_properties.files), [X, X]);
    assert.equal((await f.next("matched")).ticket, tf);
    // The others still wait: their tickets are there to remove.
    await d.socket.removeMatchmaker(td);
    await e.socket.removeMatchmaker(te);
    assert.deepEqual([d.unread("matched"), e.unread("matched")], [[], []]);
  });
});
