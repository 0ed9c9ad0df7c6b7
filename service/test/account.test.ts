import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Service } from "../src/host/service.js";
import { assertRefused, byHost, clientFor, nodeOnly, PASSWORD, register, startTestService, uniqueName } from "./helpers.js";

describe("account operations", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  test("get account shows the user, e-mail, devices and JSON-string fields", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const account = await client.getAccount(p.session);
    assert.equal(account.user!.id, p.id);
    assert.equal(account.user!.username, p.name);
    assert.equal(account.email, p.email);
    // Nakama leaves empty lists out of its answers.
    assert.deepEqual(account.devices ?? [], []);
    assert.equal(account.wallet, "{}");
    assert.equal(account.custom_id, undefined);
  });

  test("changing the user name: a taken one is refused; the new one signs in and others find it", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const [status, key] = byHost([409, "name_unavailable"], [400, "Username is already in use."]);
    await assertRefused(client.updateAccount(a.session, { username: b.name }), status, key);
    await assertRefused(client.updateAccount(a.session, { username: "bad name!" }), 400, "invalid_username");
    const renamed = uniqueName("Renamed");
    await client.updateAccount(a.session, { username: renamed });
    assert.equal((await client.getAccount(a.session)).user!.username, renamed);
    // Nakama's sign-in by user name: no e-mail, the name beside it.
    assert.equal((await client.authenticateEmail("", PASSWORD, false, renamed)).user_id, a.id);
    const found = await client.getUsers(b.session, undefined, [renamed]);
    assert.deepEqual(
      found.users!.map((u) => u.id),
      [a.id],
    );
  });

  test(
    "user names: unique regardless of case, and found and signed in with in any case",
    nodeOnly("Nakama's user names are any text up to 128 bytes, unique and found as written"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const a = await register(client);
      const b = await register(client);
      await assertRefused(client.updateAccount(a.session, { username: b.name.toUpperCase() }), 409, "name_unavailable");
      await client.updateAccount(a.session, { username: a.name.toUpperCase() });
      assert.equal((await client.authenticateEmail(a.name.toLowerCase(), PASSWORD, false)).user_id, a.id);
      const found = await client.getUsers(b.session, undefined, [a.name.toLowerCase()]);
      assert.deepEqual(
        found.users!.map((u) => u.id),
        [a.id],
      );
    },
  );

  test("a guest links an e-mail and can then sign in with it", async () => {
    const client = clientFor(service.nodes[0]);
    const guest = await client.authenticateDevice(`device-${uniqueName()}-link`, true);
    const other = await register(client);
    const email = `${uniqueName()}@Example.com`;
    await assertRefused(client.linkEmail(guest, { email: other.email, password: PASSWORD }), 409, byHost("email_taken", "Email is already in use."));
    await assertRefused(client.linkEmail(guest, { email: "nope", password: PASSWORD }), 400, "invalid_email");
    await assertRefused(client.linkEmail(guest, { email, password: "short" }), 400, "invalid_password");
    await client.linkEmail(guest, { email, password: PASSWORD });
    assert.equal((await client.getAccount(guest)).email, email.toLowerCase());
    assert.equal((await client.authenticateEmail(email, PASSWORD, false)).user_id, guest.user_id);
    // A linked address is not replaced through an access token alone.
    await assertRefused(client.linkEmail(guest, { email: `x${email}`, password: PASSWORD }), 403, "forbidden");
  });

  test("unlinking a custom id needs the right id and another way to sign in", nodeOnly("sets custom ids through the Node host's store"), async () => {
    const client = clientFor(service.nodes[0]);
    const store = service.groups[0].store;
    const p = await register(client);
    store.setCustomId(p.id, "gh:42");
    assert.equal((await client.getAccount(p.session)).custom_id, "gh:42");
    await assertRefused(client.unlinkCustom(p.session, { id: "gh:43" }), 400, "invalid_request");
    await client.unlinkCustom(p.session, { id: "gh:42" });
    assert.equal((await client.getAccount(p.session)).custom_id, undefined);

    // An account whose only sign-in is the custom id keeps it.
    const lone = await register(client);
    store.db.prepare("UPDATE users SET email = NULL, password = NULL WHERE id = ?").run(lone.id);
    store.setCustomId(lone.id, "gh:7");
    await assertRefused(client.unlinkCustom(lone.session, { id: "gh:7" }), 400, "forbidden");
    assert.equal((await client.getAccount(lone.session)).custom_id, "gh:7");
  });
});
