import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { LOBBY_STREAM } from "../src/runtime.js";
import type { Service } from "../src/service.js";
import { WebSocket } from "ws";
import { befriend, clientFor, Inbox, rawSocket, register, startTestService, type Received } from "./helpers.js";

describe("realtime socket", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  test("ping is answered with pong under the same cid", async () => {
    const p = await register(clientFor(service.nodes[0]));
    const raw = await rawSocket(service.nodes[0].url, p.session.token);
    raw.ws.send(JSON.stringify({ cid: "7", ping: {} }));
    assert.deepEqual(await raw.reply("7"), { cid: "7", pong: {} });
    raw.ws.close();
  });

  test("a socket without a valid token is refused with 401", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const forged = p.session.token.slice(0, -2) + (p.session.token.endsWith("AA") ? "BB" : "AA");
    for (const token of ["", "not.a.token", forged]) {
      const ws = new WebSocket(`${service.nodes[0].url.replace("http", "ws")}/ws?status=true&token=${token}`);
      ws.on("error", () => {}); // the refusal also ends the socket with an error
      const status = await new Promise<number>((resolve) =>
        ws.on("unexpected-response", (_req, res) => resolve(res.statusCode!)),
      );
      assert.equal(status, 401);
    }
  });

  test("a newer socket of the same user takes over: -7 then the close reason", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const watcher = await register(client);
    await befriend(client, p, watcher);
    const watch = await Inbox.open(client, watcher.session);
    const first = await Inbox.open(client, p.session);
    const status = await watch.socket.followUsers([p.id]);
    const firstSession = status.presences![0].session_id;

    const second = await Inbox.open(client, p.session);
    const kicked = await first.next("notification", (n) => n.code === -7);
    assert.deepEqual(kicked.content, {});
    const closed = await first.next("disconnect");
    assert.equal(closed.reason, "server-side session disconnect");

    // The watcher sees the old session leave and the new one join.
    const change = await watch.next("status", (e) => !!e.leaves);
    assert.deepEqual(change.leaves.map((l: Received) => l.session_id), [firstSession]);
    const join = change.joins ? change : await watch.next("status", (e) => !!e.joins);
    assert.equal(join.joins[0].user_id, p.id);
    assert.notEqual(join.joins[0].session_id, firstSession);

    // The new socket works.
    await second.settle();
    second.close();
    watch.close();
  });

  test("status follow, update and leave carry session ids and the status text", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    await befriend(client, a, b);
    const aInbox = await Inbox.open(client, a.session);
    const followed = await aInbox.socket.followUsers([b.id]);
    assert.deepEqual(followed.presences ?? [], []);

    const bInbox = await Inbox.open(client, b.session);
    const join = await aInbox.next("status");
    assert.equal(join.joins[0].user_id, b.id);
    assert.equal(join.joins[0].username, b.name);
    const bSession = join.joins[0].session_id;

    const text = JSON.stringify({ state: "room", room: "abc.local" });
    await bInbox.socket.updateStatus(text);
    const update = await aInbox.next("status");
    assert.equal(update.leaves[0].session_id, bSession);
    assert.equal(update.joins[0].status, text);

    // A later follow sees the current status.
    const again = await aInbox.socket.followUsers([b.id]);
    assert.deepEqual(
      again.presences!.map((p) => [p.session_id, (p as { status?: string }).status]),
      [[bSession, text]],
    );

    // Appearing offline is a leave; closing the socket ends presence too.
    await bInbox.socket.updateStatus();
    const hidden = await aInbox.next("status");
    assert.deepEqual([hidden.leaves[0].session_id, hidden.joins], [bSession, undefined]);
    await bInbox.socket.updateStatus(text);
    await aInbox.next("status");
    bInbox.close();
    const left = await aInbox.next("status");
    assert.equal(left.leaves[0].session_id, bSession);
    aInbox.close();
  });

  test("a socket opened without status is not shown to followers", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const aInbox = await Inbox.open(client, a.session);
    await aInbox.socket.followUsers([b.id]);
    const quiet = await Inbox.open(client, b.session, false);
    await aInbox.settle();
    assert.deepEqual(aInbox.unread("status"), []);
    assert.deepEqual((await aInbox.socket.followUsers([b.id])).presences, []);
    quiet.close();
    aInbox.close();
  });

  test("socket RPC answers a string payload; unknown ids and bad payloads are errors with keys", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const inbox = await Inbox.open(client, p.session);
    const ok = await inbox.socket.rpc("lobby.presence", JSON.stringify({ user_ids: [] }));
    assert.deepEqual(JSON.parse(ok.payload!), { players: [] });
    await assert.rejects(inbox.socket.rpc("no.such.rpc", "{}"), { code: 6, message: "not_found" });
    await assert.rejects(inbox.socket.rpc("lobby.presence", "{not json"), { code: 3, message: "invalid_request" });
    await assert.rejects(inbox.socket.rpc("lobby.presence", JSON.stringify({ user_ids: "x" })), {
      message: "invalid_request",
    });
    inbox.close();
  });

  test("stream data reaches sockets that watch the lobby, and only those", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const watching = await Inbox.open(client, a.session);
    const idle = await Inbox.open(client, b.session);
    await watching.socket.rpc("lobby.watch", JSON.stringify({ watch: true }));
    const data = JSON.stringify({ id: "room-1.local", closed: true });
    assert.equal(service.groups[0].hub.sendStream("local", LOBBY_STREAM, data), 1);
    const got = await watching.next("stream");
    assert.deepEqual(got.stream, { mode: 100, subject: "", subcontext: "", label: "lobby.rooms" });
    assert.equal(got.data, data);
    await idle.settle();
    assert.deepEqual(idle.unread("stream"), []);
    // Over HTTP there is no socket to subscribe.
    await assert.rejects(client.rpc(a.session, "lobby.watch", { watch: true }), (err: Response) => err.status === 400);
    watching.close();
    idle.close();
  });

  test("malformed frames get error replies and leave the socket usable", async () => {
    const p = await register(clientFor(service.nodes[0]));
    const raw = await rawSocket(service.nodes[0].url, p.session.token);
    const cases: [string, object | string, string][] = [
      ["unknown message", { cid: "1", party_create: {} }, "unknown_operation"],
      ["two messages", { cid: "2", ping: {}, status_update: {} }, "invalid_request"],
      ["wrong type", { cid: "3", status_update: { status: 5 } }, "invalid_request"],
      ["unknown field", { cid: "4", status_follow: { user_ids: [], extra: 1 } }, "invalid_request"],
      ["bad channel type", { cid: "5", channel_join: { target: "x", type: 9 } }, "channel_unavailable"],
      ["long status", { cid: "6", status_update: { status: "x".repeat(2049) } }, "invalid_request"],
    ];
    for (const [label, frame, key] of cases) {
      raw.ws.send(JSON.stringify(frame));
      const cid = (frame as { cid?: string }).cid;
      if (cid) {
        const reply = await raw.reply(cid);
        assert.equal(reply.error?.message, key, label);
      }
    }
    raw.ws.send("{not json");
    raw.ws.send(JSON.stringify({ cid: "9", ping: {} }));
    assert.deepEqual(await raw.reply("9"), { cid: "9", pong: {} });
    assert.equal(raw.frames.find((f) => !f.cid && f.error)?.error.message, "invalid_request");
    raw.ws.close();
  });
});
