import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { Session } from "@heroiclabs/nakama-js";
import { defaultLimits } from "../src/limits.js";
import type { Service } from "../src/service.js";
import {
  assertRefused,
  clientFor,
  fetchJson,
  Inbox,
  keyOf,
  nodeOnly,
  operatorRpc,
  PASSWORD,
  register,
  startTestService,
  uniqueName,
  type Received,
} from "./helpers.js";

describe("sign-in, registration and tokens", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  test("register then sign in by e-mail or by user name, in any case", async () => {
    const client = clientFor(service.nodes[0]);
    const name = uniqueName("Reg");
    const session = await client.authenticateEmail(`${name}@Example.com`, PASSWORD, true, name);
    assert.equal(session.created, true);
    assert.equal(session.username, name);
    assert.ok(session.expires_at! - Date.now() / 1000 > 7000, "access token lives about two hours");
    assert.ok(session.refresh_expires_at! > session.expires_at! + 86400, "refresh token lives much longer");

    for (const account of [`${name.toLowerCase()}@example.com`, name, name.toUpperCase()]) {
      const again = await client.authenticateEmail(account, PASSWORD, false);
      assert.equal(again.user_id, session.user_id);
      assert.equal(again.created, false);
    }
    const account = await client.getAccount(session);
    assert.equal(account.email, `${name.toLowerCase()}@example.com`);
  });

  test("wrong password and unknown account get the same refusal", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    await assertRefused(client.authenticateEmail(p.email, "password2", false), 401, "invalid_credentials");
    await assertRefused(client.authenticateEmail("nobody@example.com", PASSWORD, false), 401, "invalid_credentials");
    await assertRefused(client.authenticateEmail("", PASSWORD, false), 400, "missing_credentials");
  });

  test("registration checks the account rules and taken names", async () => {
    const client = clientFor(service.nodes[0]);
    const taken = await register(client);
    // [label, e-mail, user name, status, key, password]
    const cases: [string, string, string, number, string, string?][] = [
      ["bad email", "not-an-email", uniqueName(), 400, "invalid_email"],
      ["short password", `${uniqueName()}@example.com`, uniqueName(), 400, "invalid_password", "short"],
      // Five characters in ten UTF-16 units: the minimum counts characters.
      ["five emoji and CJK", `${uniqueName()}@example.com`, uniqueName(), 400, "invalid_password", "🎮🔥玩家😀"],
      ["bad user name", `${uniqueName()}@example.com`, "has space", 400, "invalid_username"],
      ["long user name", `${uniqueName()}@example.com`, "x".repeat(25), 400, "invalid_username"],
      ["taken e-mail", taken.email.toUpperCase(), uniqueName(), 409, "email_taken"],
      ["taken name in other case", `${uniqueName()}@example.com`, taken.name.toUpperCase(), 409, "name_unavailable"],
    ];
    for (const [label, email, name, status, key, password = PASSWORD] of cases) {
      await assertRefused(client.authenticateEmail(email, password, true, name), status, key).catch((err) => {
        throw new Error(`${label}: ${err.message}`);
      });
    }
  });

  test("a password of eight characters outside the basic plane is taken", async () => {
    const client = clientFor(service.nodes[0]);
    const email = `${uniqueName()}@example.com`;
    const password = "🎮🔥玩家😀abc";
    const created = await client.authenticateEmail(email, password, true);
    assert.equal((await client.authenticateEmail(email, password, false)).user_id, created.user_id);
  });

  test("a guest signing in twice with one device id is one account", async () => {
    const client = clientFor(service.nodes[0]);
    const device = `device-${uniqueName()}-0123456789`;
    const first = await client.authenticateDevice(device, true);
    const second = await client.authenticateDevice(device, true);
    assert.equal(first.created, true);
    assert.equal(second.created, false);
    assert.equal(second.user_id, first.user_id);
    const account = await client.getAccount(second);
    assert.deepEqual(account.devices, [{ id: device }]);
    assert.equal(account.email, undefined);
    assert.match(account.user!.username!, /^[A-Za-z0-9_-]{1,24}$/);
    await assertRefused(client.authenticateDevice("short", true), 400, "invalid_request");
  });

  test("a wrong server key is refused", async () => {
    const client = clientFor(service.nodes[0], "wrong-key-0001");
    await assertRefused(client.authenticateDevice("device-0123456789-x", true), 401, "unauthorized");
  });

  test("vars with non-ASCII text survive the token's payload decoding", async () => {
    const client = clientFor(service.nodes[0]);
    const vars = { name: "名前 Zoë", tricky: "a>b?c~d" };
    const session = await client.authenticateDevice(`device-${uniqueName()}-vars`, true, undefined, vars);
    assert.deepEqual(session.vars, vars);
    const refreshed = await client.sessionRefresh(session);
    assert.deepEqual(refreshed.vars, vars);
  });

  test("refresh gives working tokens; logout revokes the refresh token and the access token", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const old = Session.restore(p.session.token, p.session.refresh_token);
    const refreshed = await client.sessionRefresh(p.session);
    assert.equal((await client.getAccount(refreshed)).user!.id, p.id);

    assert.equal(await client.sessionLogout(refreshed, refreshed.token, refreshed.refresh_token), true);
    await assertRefused(client.sessionRefresh(old), 401, "unauthorized");
    await assertRefused(client.getAccount(refreshed), 401, "unauthorized");

    // Other sign-ins of the same user are untouched.
    const other = await client.authenticateEmail(p.email, PASSWORD, false);
    assert.equal((await client.getAccount(other)).user!.id, p.id);
  });

  test("tokens from another service are refused", async () => {
    const other = await startTestService();
    try {
      const foreign = await register(clientFor(other.nodes[0]));
      await assertRefused(clientFor(service.nodes[0]).getAccount(foreign.session), 401, "unauthorized");
      await assertRefused(clientFor(service.nodes[0]).sessionRefresh(foreign.session), 401, "unauthorized");
    } finally {
      await other.close();
    }
  });

  test("change password: the current one must match, then only the new one works", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    await assertRefused(
      client.rpc(p.session, "account.change_password", { current: "wrong-pass", password: "password2" }),
      401,
      "invalid_credentials",
    );
    await assertRefused(
      client.rpc(p.session, "account.change_password", { current: PASSWORD, password: "short" }),
      400,
      "invalid_password",
    );
    await client.rpc(p.session, "account.change_password", { current: PASSWORD, password: "password2" });
    await assertRefused(client.authenticateEmail(p.email, PASSWORD, false), 401, "invalid_credentials");
    assert.equal((await client.authenticateEmail(p.email, "password2", false)).user_id, p.id);
  });

  test("change password: wrong current passwords past the free tries wait, even before the right one", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const change = (current: string) => keyOf(client.rpc(p.session, "account.change_password", { current, password: "password2" }));
    for (let i = 0; i < 10; i++) assert.equal(await change(`wrong-${i}-pass`), "invalid_credentials", `guess ${i}`);
    assert.equal(await change(PASSWORD), "rate_limited");
    assert.equal((await client.authenticateEmail(p.email, PASSWORD, false)).user_id, p.id, "the password stayed");
  });

  test("logout everywhere over the socket answers the caller before its socket closes", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const inbox = await Inbox.open(client, p.session);
    assert.deepEqual(await inbox.socket.rpc("account.logout_all", "{}"), { id: "account.logout_all", payload: "{}" });
    const closed = await inbox.next("disconnect");
    assert.equal(closed.code, 4001);
    await assertRefused(client.getAccount(p.session), 401, "unauthorized");
  });

  test("logout everywhere revokes every sign-in and closes the user's socket", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const second = await client.authenticateEmail(p.email, PASSWORD, false);
    const inbox = await Inbox.open(client, second);
    await client.rpc(p.session, "account.logout_all", {});
    const closed = await inbox.next("disconnect");
    assert.notEqual(closed.reason, "server-side session disconnect");
    for (const s of [p.session, second]) {
      await assertRefused(client.sessionRefresh(s), 401, "unauthorized");
      await assertRefused(client.getAccount(s), 401, "unauthorized");
    }
    await assert.rejects(Inbox.open(client, second));
  });
});

describe("rate limits and reset requests", () => {
  let service: Service;
  before(
    async () =>
      (service = await startTestService({
        limits: { ...defaultLimits, authPerAddress: 1000, authFailures: 3, resetPerAddress: 2 },
      })),
  );
  after(() => service.close());

  test("repeated wrong passwords on one account are slowed down, others are not", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    for (let i = 0; i < 3; i++) {
      await assertRefused(client.authenticateEmail(p.email, "wrong-pass", false), 401, "invalid_credentials");
    }
    await assertRefused(client.authenticateEmail(p.email, PASSWORD, false), 429, "rate_limited");
    const other = await register(client);
    assert.equal((await client.authenticateEmail(other.email, PASSWORD, false)).user_id, other.id);
  });

  // The service's own limit setting reaches the module; the requests are the module's to record.
  test("reset requests are limited per address by the service's setting", nodeOnly("a limit set at start"), async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const node = service.nodes[0];
    const post = (email: string) =>
      fetchJson(node, "/kest/auth/reset_request", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email }),
      });
    const known = await post(p.email);
    const unknown = await post("nobody@example.com");
    assert.deepEqual([known.status, known.body], [200, {}]);
    assert.deepEqual([unknown.status, unknown.body], [200, {}]);
    assert.equal((await post("bad-address")).body.error, "invalid_email");
    const limited = await post("third@example.com");
    assert.deepEqual([limited.status, limited.body.error], [429, "rate_limited"]);
    const recorded = (await operatorRpc(node, "admin.reset_requests")).requests;
    assert.deepEqual(
      recorded.map((r: Received) => [r.email, r.user_id]),
      [
        [p.email, p.id],
        ["nobody@example.com", ""],
      ],
    );
  });
});
