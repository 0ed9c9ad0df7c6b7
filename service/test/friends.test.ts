import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Session } from "@heroiclabs/nakama-js";
import type { Service } from "../src/service.js";
import { assertRefused, befriend, clientFor, Inbox, register, startTestService } from "./helpers.js";

describe("friends", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  const states = async (client: ReturnType<typeof clientFor>, session: Session) =>
    Object.fromEntries((await client.listFriends(session, undefined, 500)).friends!.map((f) => [f.user!.username, f.state]));

  test("request, accept, with -2 to the receiver live and -3 to the sender kept while offline", async () => {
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

    await client.addFriends(b.session, undefined, [a.name.toUpperCase()]);
    assert.deepEqual(await states(client, a.session), { [b.name]: 0 });
    assert.deepEqual(await states(client, b.session), { [a.name]: 0 });

    // a was offline: the acceptance waits for a's next connection, once.
    const aInbox = await Inbox.open(client, a.session);
    const accepted = await aInbox.next("notification");
    assert.deepEqual([accepted.code, accepted.content], [-3, { username: b.name }]);
    aInbox.close();
    const again = await Inbox.open(client, a.session);
    await again.settle();
    assert.deepEqual(again.unread("notification"), []);
    again.close();
    bInbox.close();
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
    assert.equal(byName[c.name].user!.online, false);
    assert.equal(byName[b.name].user!.edge_count, 1);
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
    await assertRefused(client.listFriends(a.session, undefined, 2, "garbage"), 400, "invalid_cursor");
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
    await assertRefused(client.addFriends(a.session, [a.id]), 400, "friend_self");
    await assertRefused(client.addFriends(a.session, undefined, ["no-such-user"]), 400, "user_not_found");
    await assertRefused(client.addFriends(a.session, ["00000000-0000-0000-0000-000000000000"]), 400, "user_not_found");
    await assertRefused(client.addFriends(a.session, ["not-a-uuid"]), 400, "invalid_request");
    await assertRefused(client.blockFriends(a.session, [a.id]), 400, "friend_self");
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
