import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Service } from "../src/host/service.js";
import {
  assertRefused,
  befriend,
  byHost,
  clientFor,
  Inbox,
  nodeOnly,
  rawSocket,
  register,
  startTestService,
  uniqueName,
  type Received,
} from "./helpers.js";

const text = (m: { content?: object }): unknown => (m.content as { text?: unknown }).text;
// Nakama's refusal of a message to a channel the socket is not in.
const NOT_JOINED = byHost("channel_unavailable", "Must join channel before sending messages");

describe("chat channels", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  test("the lobby room channel reaches every member and keeps no history", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const aInbox = await Inbox.open(client, a.session);
    const bInbox = await Inbox.open(client, b.session);
    // A room of its own: on the Nakama stack other test files chat meanwhile.
    const room = `lobby.${uniqueName()}`;
    const aChannel = await aInbox.socket.joinChat(room, 1, false, false);
    const bChannel: Received = await bInbox.socket.joinChat(room, 1, false, false);
    assert.equal(aChannel.id, bChannel.id);
    assert.equal(bChannel.room_name, room);
    // Nakama lists the joiner apart, as "self".
    const members = new Set([...bChannel.presences.map((p: { user_id: string }) => p.user_id), bChannel.self.user_id]);
    assert.deepEqual([...members].sort(), [a.id, b.id].sort());
    // Nakama also tells a joiner of its own join.
    await aInbox.next("channelpresence", (e) => e.joins?.some((p: Received) => p.user_id === b.id));

    const ack = await aInbox.socket.writeChatMessage(aChannel.id, { text: "hello lobby" });
    assert.equal(ack.channel_id, aChannel.id);
    for (const inbox of [aInbox, bInbox]) {
      const m = await inbox.next("message");
      assert.deepEqual([m.sender_id, m.username, m.content, m.message_id], [a.id, a.name, { text: "hello lobby" }, ack.message_id]);
    }
    const history = await client.listChannelMessages(a.session, aChannel.id, 50, false);
    assert.deepEqual(history.messages ?? [], []);

    await bInbox.socket.leaveChat(bChannel.id);
    await aInbox.next("channelpresence", (e) => e.leaves?.some((p: Received) => p.user_id === b.id));
    await assert.rejects(bInbox.socket.writeChatMessage(bChannel.id, { text: "gone" }), { message: NOT_JOINED });
    aInbox.close();
    bInbox.close();
  });

  test("direct chat: request notice, live messages, history newest first in pages", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    await befriend(client, a, b);
    const aInbox = await Inbox.open(client, a.session);
    const bInbox = await Inbox.open(client, b.session);
    await bInbox.drain();

    const channel: Received = await aInbox.socket.joinChat(b.id, 2, true, false);
    assert.deepEqual([channel.user_id_one, channel.user_id_two].sort(), [a.id, b.id].sort());
    const request = await bInbox.next("notification");
    assert.deepEqual([request.code, request.content, request.sender_id], [-1, { username: a.name }, a.id]);

    const bChannel = await bInbox.socket.joinChat(a.id, 2, true, true);
    assert.equal(bChannel.id, channel.id);
    for (let i = 1; i <= 5; i++) await aInbox.socket.writeChatMessage(channel.id, { text: `line ${i}` });
    const live = await bInbox.next("message", (m) => m.content.text === "line 5");
    assert.equal(live.persistent, true);
    // b had the channel open: no message notifications.
    await bInbox.settle();
    assert.deepEqual(bInbox.unread("notification"), []);

    const first = await client.listChannelMessages(b.session, channel.id, 3, false);
    assert.deepEqual(first.messages!.map(text), ["line 5", "line 4", "line 3"]);
    const rest = await client.listChannelMessages(b.session, channel.id, 3, false, first.next_cursor);
    assert.deepEqual(rest.messages!.map(text), ["line 2", "line 1"]);
    assert.equal(rest.next_cursor, undefined);
    const oldestFirst = await client.listChannelMessages(a.session, channel.id, 2, true);
    assert.deepEqual(oldestFirst.messages!.map(text), ["line 1", "line 2"]);

    // Nobody else reads it.
    const c = await register(client);
    const [status, key] = byHost([403, "forbidden"], [400, "Channel not found."]);
    await assertRefused(client.listChannelMessages(c.session, channel.id, 10, false), status, key);
    aInbox.close();
    bInbox.close();
  });

  test(
    "a message to a user without the channel open becomes notification 101, kept while offline",
    // Nakama keeps them for the client to list, which the page does (ui/services/session/hosts.test.ts).
    nodeOnly("pushes kept notices to a new socket"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const a = await register(client);
      const b = await register(client);
      await befriend(client, a, b);
      const aInbox = await Inbox.open(client, a.session);
      const channel = await aInbox.socket.joinChat(b.id, 2, true, false);
      await aInbox.socket.writeChatMessage(channel.id, { text: "are you there?" });

      const bInbox = await Inbox.open(client, b.session);
      const request = await bInbox.next("notification", (n) => n.code === -1);
      assert.deepEqual(request.content, { username: a.name });
      const note = await bInbox.next("notification", (n) => n.code === 101);
      assert.deepEqual(note.content, { username: a.name, text: "are you there?" });
      const history = await client.listChannelMessages(b.session, channel.id, 50, false);
      assert.deepEqual(history.messages!.map(text), ["are you there?"]);

      // Online but without the channel open: delivered live.
      await aInbox.socket.writeChatMessage(channel.id, { text: "second" });
      const liveNote = await bInbox.next("notification", (n) => n.code === 101);
      assert.equal(liveNote.content.text, "second");
      aInbox.close();
      bInbox.close();
    },
  );

  test("a direct message reaches the other user as notice 101 while the chat is closed, and not once it is open", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    await befriend(client, a, b);
    const [aInbox, bInbox] = await Promise.all([Inbox.open(client, a.session), Inbox.open(client, b.session)]);
    const channel = await aInbox.socket.joinChat(b.id, 2, true, false);
    await aInbox.socket.writeChatMessage(channel.id, { text: "你好 there" });
    const note = await bInbox.next("notification", (n) => n.code === 101);
    assert.deepEqual([note.content, note.sender_id], [{ username: a.name, text: "你好 there" }, a.id]);
    // With the chat open, the message itself is enough.
    await bInbox.socket.joinChat(a.id, 2, true, false);
    await aInbox.socket.writeChatMessage(channel.id, { text: "second" });
    await bInbox.next("message", (m) => m.content?.text === "second");
    await bInbox.settle();
    assert.deepEqual(bInbox.unread("notification").filter((n: Received) => n.code === 101), []);
    aInbox.close();
    bInbox.close();
  });

  test("blocked users cannot open or use a direct channel", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    await befriend(client, a, b);
    const aInbox = await Inbox.open(client, a.session);
    const channel = await aInbox.socket.joinChat(b.id, 2, true, false);
    await client.blockFriends(b.session, [a.id]);
    await assert.rejects(aInbox.socket.writeChatMessage(channel.id, { text: "hi" }), { message: NOT_JOINED });
    await assert.rejects(aInbox.socket.joinChat(b.id, 2, true, false), {
      message: byHost("channel_unavailable", "User ID not found: Invalid channel target"),
    });
    const history = await client.listChannelMessages(a.session, channel.id, 50, false);
    assert.deepEqual(history.messages ?? [], []);
    aInbox.close();
  });

  test("a message in a frame larger than a socket takes never reaches the channel", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const listener = await Inbox.open(client, b.session);
    const channel = await listener.socket.joinChat("lobby.big", 1, false, false);
    const raw = await rawSocket(service.nodes[0].url, a.session.token);
    raw.ws.send(JSON.stringify({ cid: "j", channel_join: { target: "lobby.big", type: 1 } }));
    assert.equal((await raw.reply("j")).channel.id, channel.id);
    const closed = new Promise<string>((resolve) => raw.ws.once("close", () => resolve("closed")));
    const content = JSON.stringify({ text: "x".repeat(80 * 1024) });
    raw.ws.send(JSON.stringify({ cid: "m", channel_message_send: { channel_id: channel.id, content } }));
    // The Node host answers with an error, Nakama drops the socket.
    const answer = await Promise.race([raw.reply("m").then((r) => (r.error ? "refused" : "sent")), closed]);
    assert.notEqual(answer, "sent");
    await listener.settle();
    assert.deepEqual(listener.unread("message"), []);
    raw.ws.close();
    listener.close();
  });

  test("message size and form are bounded", nodeOnly("Nakama bounds a message only by the frame size"), async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const inbox = await Inbox.open(client, a.session);
    const channel = await inbox.socket.joinChat("lobby.global", 1, false, false);
    // The limit counts the UTF-8 bytes of the text, not the JSON around it.
    const fits = "é".repeat(1023) + "ab"; // exactly 2048 bytes
    assert.equal(Buffer.byteLength(fits), 2048);
    await inbox.socket.writeChatMessage(channel.id, { text: fits });
    await assert.rejects(inbox.socket.writeChatMessage(channel.id, { text: fits + "x" }), { message: "invalid_chat" });
    await assert.rejects(inbox.socket.writeChatMessage(channel.id, { text: 5 }), { message: "invalid_chat" });
    // Other fields are bounded by the content's own, larger cap.
    await assert.rejects(inbox.socket.writeChatMessage(channel.id, { text: "hi", pad: "p".repeat(16 * 1024) }), {
      message: "invalid_chat",
    });
    await assert.rejects(inbox.socket.writeChatMessage(channel.id, "plain text"), { message: "invalid_chat" });
    await assert.rejects(inbox.socket.joinChat("x".repeat(65), 1, false, false), { message: "invalid_request" });
    await assert.rejects(inbox.socket.joinChat(a.id, 2, true, false), { message: "invalid_request" });
    inbox.close();
  });
});
