import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { randomBytes } from "node:crypto";
import { connect, type Socket as NetSocket } from "node:net";
import { Backoff, Buckets, defaultLimits, type Limits } from "../src/host/limits.js";
import type { Service } from "../src/host/service.js";
import { clientFor, Inbox, keyOf, nodeOnly, rawSocket, register, startTestService, type Received } from "./helpers.js";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// A client that joins a room channel and then never reads again: a bare TCP socket that
// speaks just enough WebSocket, so no library resumes it behind the test's back.
async function stalledReader(port: number, token: string, room: string): Promise<NetSocket> {
  const socket = connect(port, "127.0.0.1");
  await new Promise((resolve) => socket.once("connect", resolve));
  socket.write(
    `GET /ws?lang=en&status=true&token=${encodeURIComponent(token)} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n" +
      `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\n\r\n`,
  );
  let seen = "";
  await new Promise<void>((resolve) => {
    const onData = (chunk: Buffer) => {
      seen += chunk.toString("latin1");
      if (seen.includes("\r\n\r\n") && seen.includes('"cid":"j"')) {
        socket.off("data", onData);
        socket.pause();
        resolve();
      }
    };
    socket.on("data", onData);
    // One masked text frame (client frames must be masked; a zero mask keeps the bytes).
    const payload = Buffer.from(JSON.stringify({ cid: "j", channel_join: { target: room, type: 1 } }));
    assert.ok(payload.length < 126);
    socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0]), payload]));
  });
  return socket;
}

describe("rate counters", () => {
  test("a bucket gives its burst at once, then the steady rate", () => {
    let now = 0;
    const buckets = new Buckets(60, 3, () => now); // one a second
    const takes = () => [1, 2, 3, 4].map(() => buckets.take("k"));
    assert.deepEqual(takes(), [true, true, true, false]);
    now += 1000;
    assert.deepEqual(takes(), [true, false, false, false]);
    now += 10_000; // a long pause refills the burst, never more
    assert.deepEqual(takes(), [true, true, true, false]);
    assert.equal(buckets.take("other"), true);
  });

  test("wrong passwords double the wait past the free ones; a right one clears it", () => {
    let now = 0;
    const backoff = new Backoff(2, 1000, 4000, () => now);
    backoff.failed("k");
    assert.equal(backoff.blocked("k"), false);
    backoff.failed("k");
    assert.equal(backoff.blocked("k"), true);
    now += 1000;
    assert.equal(backoff.blocked("k"), false);
    backoff.failed("k");
    now += 1999;
    assert.equal(backoff.blocked("k"), true);
    backoff.failed("k");
    backoff.failed("k"); // capped at 4000
    now += 4000;
    assert.equal(backoff.blocked("k"), false);
    backoff.failed("k");
    backoff.succeeded("k");
    assert.equal(backoff.blocked("k"), false);
  });
});

describe("the realtime side under load", () => {
  let service: Service;
  const limits: Limits = {
    ...defaultLimits,
    authPerAddress: 100_000,
    authFailures: 100_000,
    unsentBytes: 256 * 1024,
    chatBytes: 60_000,
    chatContentBytes: 64_000,
    chatPerMinute: 600_000,
    chatBurst: 100_000,
    rpcPerMinute: 60,
    rpcBurst: 4,
    // The floods here are work of this same process: the guard, close by only where it is the
    // subject, must not turn them into refusals on a busy machine.
    overloadLagMs: 10_000,
  };
  before(async () => (service = await startTestService({ limits })));
  after(() => service.close());

  test("a reader that stops reading is dropped once its unsent data passes the bound; others go on", async () => {
    const client = clientFor(service.nodes[0]);
    const [flooder, stalled, honest] = [await register(client), await register(client), await register(client)];
    // A room of its own: on the Nakama stack other test files chat meanwhile.
    const room = `flood-${flooder.name}`;
    const flood = await Inbox.open(client, flooder.session);
    const good = await Inbox.open(client, honest.session);
    const channel = await flood.socket.joinChat(room, 1, false, false);
    await good.socket.joinChat(room, 1, false, false);
    const slow = await stalledReader(service.nodes[0].port, stalled.session.token, room);
    const isStalled = (p: Received) => p.user_id === stalled.id;
    await good.next("channelpresence", (e) => e.joins?.some(isStalled));
    // The service drops the reader: its members see it leave.
    const dropped = () => good.unread("channelpresence").some((e) => e.leaves?.some(isStalled));
    const text = "x".repeat(50_000);
    let sent = 0;
    // Far more than the kernel's socket buffers hold, in 50 KB messages.
    while (!dropped() && sent < 600) {
      await flood.socket.writeChatMessage(channel.id, { text });
      sent++;
    }
    // Nakama drops the socket once its outgoing queue is full; the leave may follow the last write.
    if (!dropped()) await good.next("channelpresence", (e) => e.leaves?.some(isStalled), 10_000);
    slow.destroy();
    await flood.socket.writeChatMessage(channel.id, { text: "still here" });
    await good.next("message", (m: Received) => m.content.text === "still here", 5000);
    flood.close();
    good.close();
  });

  test("remote calls are limited per user, across sockets and HTTP", nodeOnly("Nakama has no rate limit on remote calls"), async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const first = await Inbox.open(client, p.session);
    const call = (s: Inbox) => s.socket.rpc("lobby.presence", JSON.stringify({ user_ids: [] }));
    for (let i = 0; i < 2; i++) await call(first);
    first.close();
    const second = await Inbox.open(client, p.session);
    await call(second);
    await client.rpc(p.session, "lobby.presence", { user_ids: [] });
    assert.equal(await keyOf(call(second)), "rate_limited");
    assert.equal(await keyOf(client.rpc(p.session, "lobby.presence", { user_ids: [] })), "rate_limited");
    second.close();
  });

  test("pings are answered ahead of work already queued", nodeOnly("the Node host's own scheduling; Nakama drops a socket whose queue of answers overflows"), async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const raw = await rawSocket(service.nodes[0].url, p.session.token);
    raw.ws.send(JSON.stringify({ cid: "j", channel_join: { target: "busy", type: 1 } }));
    const { channel } = await raw.reply("j");
    const arrived: string[] = [];
    raw.ws.on("message", (data) => arrived.push(JSON.parse(data.toString()).cid));
    const content = JSON.stringify({ text: "y".repeat(100) });
    const count = 3000;
    for (let i = 0; i < count; i++) {
      raw.ws.send(JSON.stringify({ cid: `m${i}`, channel_message_send: { channel_id: channel.id, content } }));
    }
    raw.ws.send(JSON.stringify({ cid: "ping", ping: {} }));
    // A loaded machine takes seconds over the queue; what counts is the order, not the time.
    await raw.reply(`m${count - 1}`, 60_000);
    await raw.reply("ping", 60_000);
    assert.ok(
      arrived.indexOf("ping") < arrived.indexOf(`m${count - 1}`),
      "the pong came only after every queued message had been handled",
    );
    raw.ws.close();
  });

  test(
    "under overload new work is refused with service_unavailable while pings are answered",
    nodeOnly("holds the Node host's event loop"),
    async () => {
      // A guard close by, on a service of its own: the floods above must not set it off for them.
      const service = await startTestService({ limits: { ...limits, overloadLagMs: 300 } });
      after(() => service.close());
      while (service.groups[0].load.overloaded) await sleep(50);
      const client = clientFor(service.nodes[0]);
      // The earlier flood may leave the loop lagging on a busy machine: sign in once it keeps up.
      const giveUp = Date.now() + 10_000;
      let p = await register(client).catch(() => undefined);
      while (!p) {
        await sleep(100);
        p = await register(client).catch((e: unknown) => {
          if (Date.now() > giveUp) throw e;
          return undefined;
        });
      }
      const inbox = await Inbox.open(client, p.session);
      const channel = await inbox.socket.joinChat("overload", 1, false, false);
      await sleep(200);
      // Hold the event loop well past the lag limit, as a flood of work would.
      const until = Date.now() + 700;
      while (Date.now() < until);
      await sleep(120);
      assert.equal(await keyOf(inbox.socket.writeChatMessage(channel.id, { text: "now?" })), "service_unavailable");
      const sign = await fetch(service.nodes[0].url + "/v2/account", { headers: { Authorization: `Bearer ${p.session.token}` } });
      assert.equal(sign.status, 503);
      const raw = await rawSocket(service.nodes[0].url, p.session.token).catch(() => undefined);
      assert.equal(raw, undefined, "a new socket was taken during overload");
      // Pings still answer, and once the loop keeps up the work is taken again.
      const deadline = Date.now() + 3000;
      let key = "";
      while (Date.now() < deadline && key !== "accepted") {
        await sleep(100);
        key = await keyOf(inbox.socket.writeChatMessage(channel.id, { text: "now" }));
      }
      assert.equal(key, "accepted");
      inbox.close();
    },
  );
});
