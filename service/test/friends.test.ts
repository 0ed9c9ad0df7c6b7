import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Session } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { assertRefused, befriend, byHost, clientFor, Inbox, nodeOnly, register, startTestService } from "./helpers.js";

describe("friends", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  const states = async (client: ReturnType<typeof clientFor>, session: Session) =>
    Object.fromEntries((await client.listFriends(session, undefined, 500)).friends!.map((f) => [f.user!.username, f.state]));

  test("request and accept, with -2 to the receiver live", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const bInbox = await Inbox.open(client, b.session);

    await client.addFriends(a.session, [b.id]);
    const request = await bInbox.next("notification");
    assert.equal(request.code, -2);
    assert.deepEqual(request.content, { username: a.name });
    assert.equal(request.sender_id, a.id);
    assert.deepEqual(await states(client, a.session), { [b.name]: 1 });
    assert.deepEqual(await states(client, b.session), { [a.name]: 2 });

    // Asking again changes nothing and sends nothing.
    await client.addFriends(a.session, [b.id]);
    await bInbox.settle();
    assert.deepEqual(bInbox.unread("notification"), []);

    await client.addFriends(b.session, undefined, [a.name]);
    assert.deepEqual(await states(client, a.session), { [b.name]: 0 });
    assert.deepEqual(await states(client, b.session), { [a.name]: 0 });
    bInbox.close();
  });

  test(
    "an acceptance reaches a sender who was offline as -3 on its next connection, once",
    // Nakama keeps them for the client to list, which the page does (ui/services/session/hosts.test.ts).
    nodeOnly("pushes kept notices to a new socket"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const a = await register(client);
      const b = await register(client);
      await client.addFriends(a.session, [b.id]);
      await client.addFriends(b.session, [a.id]);
      const aInbox = await Inbox.open(client, a.session);
      const accepted = await aInbox.next("notification");
      assert.deepEqual([accepted.code, accepted.content], [-3, { username: b.name }]);
      aInbox.close();
      const again = await Inbox.open(client, a.session);
      await again.settle();
      assert.deepEqual(again.unread("notification"), []);
      again.close();
    },
  );

  test("a request names its target by user name in any case", nodeOnly("Nakama finds user names as written"), async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    await client.addFriends(a.session, undefined, [b.name.toUpperCase()]);
    assert.deepEqual(await states(client, a.session), { [b.name]: 1 });
  });

  test("friend entries carry the user with its online flag, and the state filter works", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const c = await register(client);
    await befriend(client, a, b);
    await client.addFriends(a.session, [c.id]);
    const inbox = await Inbox.open(client, b.session);
    const list = await client.listFriends(a.session);
    const byName = Object.fromEntries(list.friends!.map((f) => [f.user!.username, f]));
    assert.equal(byName[b.name].user!.online, true);
    // Nakama leaves false flags out.
    assert.equal(byName[c.name].user!.online ?? false, false);
    // Nakama's friend list does not count the friend's own friends.
    assert.equal(byName[b.name].user!.edge_count, byHost(1, 0));
    const mutual = await client.listFriends(a.session, 0);
    assert.deepEqual(
      mutual.friends!.map((f) => f.user!.id),
      [b.id],
    );
    inbox.close();
  });

  test("listing pages through the list with a cursor", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const others = [];
    for (let i = 0; i < 5; i++) others.push(await register(client));
    await client.addFriends(a.session, others.map((o) => o.id));
    const seen: string[] = [];
    let cursor: string | undefined;
    do {
      const page = await client.listFriends(a.session, undefined, 2, cursor);
      assert.ok(page.friends!.length <= 2);
      seen.push(...page.friends!.map((f) => f.user!.id!));
      cursor = page.cursor || undefined;
    } while (cursor);
    assert.deepEqual(seen.sort(), others.map((o) => o.id).sort());
    await assertRefused(client.listFriends(a.session, undefined, 2, "garbage"), 400, byHost("invalid_cursor", "Cursor is invalid."));
  });

  test("delete rejects, withdraws and ends; block hides the blocker and stops requests", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);

    await client.addFriends(a.session, [b.id]);
    await client.deleteFriends(b.session, [a.id]); // b rejects
    assert.deepEqual(await states(client, a.session), {});
    assert.deepEqual(await states(client, b.session), {});

    await befriend(client, a, b);
    await client.blockFriends(b.session, [a.id]);
    assert.deepEqual(await states(client, b.session), { [a.name]: 3 });
    assert.deepEqual(await states(client, a.session), {});

    // A request to someone who blocked you is silently dropped.
    const bInbox = await Inbox.open(client, b.session);
    await bInbox.drain(); // the requests kept while b was offline
    await client.addFriends(a.session, [b.id]);
    await bInbox.settle();
    assert.deepEqual(bInbox.unread("notification"), []);
    assert.deepEqual(await states(client, b.session), { [a.name]: 3 });
    assert.deepEqual(await states(client, a.session), {});

    // Unblocking is deleting the block.
    await client.deleteFriends(b.session, [a.id]);
    assert.deepEqual(await states(client, b.session), {});
    bInbox.close();
  });

  test("refusals: yourself, unknown users, malformed ids", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const nil = "00000000-0000-0000-0000-000000000000";
    await assertRefused(client.addFriends(a.session, [a.id]), 400, byHost("friend_self", "Cannot add self as friend."));
    await assertRefused(client.addFriends(a.session, undefined, ["no-such-user"]), 400, byHost("user_not_found", "No valid ID or username was provided."));
    await assertRefused(client.addFriends(a.session, [nil]), 400, byHost("user_not_found", `Invalid user ID '${nil}'.`));
    await assertRefused(client.addFriends(a.session, ["not-a-uuid"]), 400, byHost("invalid_request", "Invalid user ID 'not-a-uuid'."));
    await assertRefused(client.blockFriends(a.session, [a.id]), 400, byHost("friend_self", "Cannot block self."));
  });

  test("get users by id and by user name; unknown ones are left out", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const users = await client.getUsers(a.session, [a.id], [b.name.toLowerCase(), "nobody-here"]);
    assert.deepEqual(users.users!.map((u) => u.username).sort(), [a.name, b.name].sort());
    const user = users.users!.find((u) => u.id === b.id)!;
    assert.equal((user as Record<string, unknown>).email, undefined, "no e-mail in public records");
    assert.deepEqual(user.metadata, {});
  });
});
