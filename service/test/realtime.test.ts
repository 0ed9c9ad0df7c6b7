import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { LOBBY_STREAM } from "../src/host/runtime.js";
import type { Service } from "../src/host/service.js";
import { WebSocket } from "ws";
import {
  befriend,
  byHost,
  clientFor,
  Inbox,
  nodeOnly,
  onNakama,
  rawSocket,
  register,
  startTestService,
  type Received,
} from "./helpers.js";

// A status or channel presence event that names the user. Nakama also tells a socket of its own user's
// presence, which these tests do not follow.
const about = (userId: string) => (e: Received) =>
  [...(e.joins ?? []), ...(e.leaves ?? [])].some((p: Received) => p.user_id === userId);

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
    const change = await watch.next("status", (e) => !!e.leaves && about(p.id)(e));
    assert.deepEqual(change.leaves.map((l: Received) => l.session_id), [firstSession]);
    const join = change.joins ? change : await watch.next("status", (e) => !!e.joins && about(p.id)(e));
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
    const join = await aInbox.next("status", about(b.id));
    assert.equal(join.joins[0].user_id, b.id);
    assert.equal(join.joins[0].username, b.name);
    const bSession = join.joins[0].session_id;

    const text = JSON.stringify({ state: "room", room: "abc.local" });
    await bInbox.socket.updateStatus(text);
    const update = await aInbox.next("status", about(b.id));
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
    const hidden = await aInbox.next("status", about(b.id));
    assert.deepEqual([hidden.leaves[0].session_id, hidden.joins], [bSession, undefined]);
    await bInbox.socket.updateStatus(text);
    await aInbox.next("status", about(b.id));
    bInbox.close();
    const left = await aInbox.next("status", about(b.id));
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
    assert.deepEqual(aInbox.unread("status").filter(about(b.id)), []);
    assert.deepEqual((await aInbox.socket.followUsers([b.id])).presences ?? [], []);
    quiet.close();
    aInbox.close();
  });

  test("socket RPC answers a string payload; unknown ids and bad payloads are errors with keys", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const inbox = await Inbox.open(client, p.session);
    const ok = await inbox.socket.rpc("lobby.presence", JSON.stringify({ user_ids: [] }));
    assert.deepEqual(JSON.parse(ok.payload!), { players: [] });
    await assert.rejects(inbox.socket.rpc("no.such.rpc", "{}"), { code: 6, message: byHost("not_found", "RPC function not found") });
    // Nakama reports every refusal of a function over the socket as code 7, its key as the message.
    await assert.rejects(inbox.socket.rpc("lobby.presence", "{not json"), { code: byHost(3, 7), message: "invalid_request" });
    await assert.rejects(inbox.socket.rpc("lobby.presence", JSON.stringify({ user_ids: "x" })), {
      message: "invalid_request",
    });
    inbox.close();
  });

  test("lobby.watch needs a socket: over HTTP it is refused", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    await assert.rejects(client.rpc(a.session, "lobby.watch", { watch: true }), (err: Response) => err.status === 400);
  });

  test("stream data reaches sockets that watch the lobby, and only those", nodeOnly("sends on the stream through the Node host's hub"), async () => {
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

  test(
    "lobby lines wait for the fan-out: an unsent line of a room gives way to a newer one, and what the socket is sent next comes after them",
    nodeOnly("holds lines in the Node host's hub"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const a = await register(client);
      const watching = await Inbox.open(client, a.session);
      const got: string[] = [];
      const onStream = watching.socket.onstreamdata;
      watching.socket.onstreamdata = (s) => (got.push(s.data), onStream(s));
      const onNotice = watching.socket.onnotification;
      watching.socket.onnotification = (n) => (got.push(n.subject!), onNotice(n));
      await watching.socket.rpc("lobby.watch", JSON.stringify({ watch: true }));
      const line = (id: string, name: string) => JSON.stringify({ id, label: JSON.stringify({ v: 1, name }) });
      // All sent in one turn, as the module's rooms send them within one tick.
      const nk = service.groups[0].runtime!.nk("local") as Received;
      const sent = [line("r1.local", "one"), line("r2.local", "two"), line("r1.local", "one again"), JSON.stringify({ id: "r2.local", closed: true })];
      for (const data of sent) nk.streamSend(LOBBY_STREAM, data);
      nk.streamSend({ mode: 100, label: "other" }, line("r1.local", "elsewhere"));
      service.groups[0].hub.notify(a.id, { code: 1, subject: "after the lines", content: {}, persistent: false });
      await watching.next("notification");
      assert.deepEqual(got, [sent[2], sent[3], "after the lines"]);
      watching.close();
    },
  );

  test("malformed frames are refused: an error reply (the Node host, Nakama for a bad value) or a dropped socket (Nakama)", async () => {
    const p = await register(clientFor(service.nodes[0]));
    // What Nakama does: answers an error text, drops the socket, or takes a message it has (parties).
    type Nakama = { error: string } | "drops" | "takes";
    const cases: [string, object | string, string, Nakama][] = [
      ["unknown message", { cid: "1", party_create: {} }, "unknown_operation", "takes"],
      ["two messages", { cid: "2", ping: {}, status_update: {} }, "invalid_request", "drops"],
      ["wrong type", { cid: "3", status_update: { status: 5 } }, "invalid_request", "drops"],
      ["unknown field", { cid: "4", status_follow: { user_ids: [], extra: 1 } }, "invalid_request", "drops"],
      ["bad channel type", { cid: "5", channel_join: { target: "x", type: 9 } }, "channel_unavailable", { error: "Invalid channel type" }],
      ["long status", { cid: "6", status_update: { status: "x".repeat(2049) } }, "invalid_request", { error: "Status must be 2048 characters or less" }],
      ["not JSON", "{not json", "invalid_request", "drops"],
    ];
    for (const [label, frame, key, nakama] of cases) {
      if (onNakama && nakama === "takes") continue;
      const raw = await rawSocket(service.nodes[0].url, p.session.token);
      const closed = new Promise<string>((resolve) => raw.ws.once("close", () => resolve("dropped")));
      raw.ws.send(typeof frame === "string" ? frame : JSON.stringify(frame));
      const cid = typeof frame === "string" ? undefined : (frame as { cid: string }).cid;
      if (onNakama && nakama === "drops") {
        assert.equal(await closed, "dropped", label);
        continue;
      }
      // A frame without a cid is answered without one, ahead of the ping's answer.
      raw.ws.send(JSON.stringify({ cid: "ping", ping: {} }));
      const reply = cid ? await raw.reply(cid) : (await raw.reply("ping"), raw.frames.find((f) => !f.cid && f.error));
      const wanted = onNakama ? (nakama as { error: string }).error : key;
      assert.equal(reply?.error?.message, wanted, label);
      // Still usable.
      if (cid) assert.deepEqual(await raw.reply("ping"), { cid: "ping", pong: {} }, label);
      raw.ws.close();
    }
  });
});
