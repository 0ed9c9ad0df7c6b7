import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { Session } from "@heroiclabs/nakama-js";
import { defaultLimits } from "../src/host/limits.js";
import type { Service } from "../src/host/service.js";
import {
  assertRefused,
  byHost,
  clientFor,
  fetchJson,
  Inbox,
  keyOf,
  nakamaFault,
  nodeOnly,
  onNakama,
  operatorRpc,
  PASSWORD,
  REFUSED,
  refusal,
  register,
  startTestService,
  uniqueName,
  type Received,
} from "./helpers.js";

// Nakama ends the sign-ins issued before the second of a logout-all (session_cache.go): one of that
// very second outlives it. Real sign-ins are older; the tests wait for the clock to move on.
async function afterThisSecond(): Promise<void> {
  const second = Math.floor(Date.now() / 1000);
  while (Math.floor(Date.now() / 1000) === second) await new Promise((r) => setTimeout(r, 25));
}

describe("sign-in, registration and tokens", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  test("register then sign in by e-mail in any case, or by user name", async () => {
    const client = clientFor(service.nodes[0]);
    const name = uniqueName("Reg");
    const session = await client.authenticateEmail(`${name}@Example.com`, PASSWORD, true, name);
    assert.equal(session.created, true);
    assert.equal(session.username, name);
    assert.ok(session.expires_at! - Date.now() / 1000 > 7000, "access token lives about two hours");
    assert.ok(session.refresh_expires_at! > session.expires_at! + 86400, "refresh token lives much longer");

    for (const account of [`${name.toLowerCase()}@example.com`, `${name.toUpperCase()}@EXAMPLE.COM`]) {
      const again = await client.authenticateEmail(account, PASSWORD, false);
      assert.equal(again.user_id, session.user_id);
      assert.equal(again.created, false);
    }
    // Nakama's sign-in by user name: no e-mail, the name beside it (account.test.ts: in any case).
    const byName = await client.authenticateEmail("", PASSWORD, false, name);
    assert.deepEqual([byName.user_id, byName.created], [session.user_id, false]);
    const account = await client.getAccount(session);
    assert.equal(account.email, `${name.toLowerCase()}@example.com`);
  });

  test(
    "wrong password and unknown account get the same refusal",
    // On Nakama the proxy answers its 404 for an unknown account as the 401 of a wrong password.
    async () => {
      const client = clientFor(service.nodes[0]);
      const p = await register(client);
      await assertRefused(client.authenticateEmail(p.email, "password2", false), 401, REFUSED.credentials);
      const unknown = await refusal(client.authenticateEmail("nobody@example.com", PASSWORD, false));
      assert.deepEqual(unknown, await refusal(client.authenticateEmail(p.email, "password2", false)));
    },
  );

  test("a sign-in with neither e-mail nor user name is refused", async () => {
    const client = clientFor(service.nodes[0]);
    const [status, key] = byHost([400, "missing_credentials"], [400, "Username is required when email address is not supplied."]);
    await assertRefused(client.authenticateEmail("", PASSWORD, false), status, key);
  });

  test("registration checks the account rules and taken names", async () => {
    const client = clientFor(service.nodes[0]);
    const taken = await register(client);
    // Nakama's answer where it refuses too ("same": the module's key); null where the rule is the Node
    // host's only (Nakama's user names are unique as written).
    type Nakama = [number, string] | "same" | null;
    // [label, e-mail, user name, status, key, Nakama's status and text, password]
    const cases: [string, string, string, number, string, Nakama, string?][] = [
      ["bad email", "not-an-email", uniqueName(), 400, "invalid_email", "same"],
      ["short password", `${uniqueName()}@example.com`, uniqueName(), 400, "invalid_password", "same", "short"],
      // Five characters in ten UTF-16 units: the minimum counts characters.
      ["five emoji and CJK", `${uniqueName()}@example.com`, uniqueName(), 400, "invalid_password", "same", "🎮🔥玩家😀"],
      ["bad user name", `${uniqueName()}@example.com`, "has space", 400, "invalid_username", "same"],
      ["long user name", `${uniqueName()}@example.com`, "x".repeat(25), 400, "invalid_username", "same"],
      // Nakama takes a sign-up with a known address and its password as a sign-in.
      ["taken e-mail", taken.email.toUpperCase(), uniqueName(), 409, "email_taken", null],
      ["taken name", `${uniqueName()}@example.com`, taken.name, 409, "name_unavailable", [409, "Username is already in use."]],
      ["taken name in other case", `${uniqueName()}@example.com`, taken.name.toUpperCase(), 409, "name_unavailable", null],
    ];
    for (const [label, email, name, nodeStatus, nodeKey, nakama, password = PASSWORD] of cases) {
      if (onNakama && !nakama) continue;
      const [status, key] = onNakama && nakama !== "same" ? nakama! : [nodeStatus, nodeKey];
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
    await assertRefused(client.authenticateDevice("short", true), 400, byHost("invalid_request", "Device ID invalid, must be 10-128 bytes."));
  });

  test("a wrong server key is refused", async () => {
    const client = clientFor(service.nodes[0], "wrong-key-0001");
    await assertRefused(client.authenticateDevice("device-0123456789-x", true), 401, byHost("unauthorized", "Server key invalid"));
  });

  test("vars survive the token's payload decoding and a refresh", async () => {
    const client = clientFor(service.nodes[0]);
    const vars = { region: "eu-west", level: "gold 3" };
    const session = await client.authenticateDevice(`device-${uniqueName()}-vars`, true, undefined, vars);
    assert.deepEqual(session.vars, vars);
    const refreshed = await client.sessionRefresh(session);
    assert.deepEqual(refreshed.vars, vars);
  });

  test(
    "vars with non-ASCII text and base64url's own characters survive the token's payload decoding",
    nodeOnly("nakama-js decodes the payload as plain base64 into Latin-1: Nakama's UTF-8 and '-' '_' come out broken"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const vars = { name: "名前 Zoë", tricky: "a>b?c~d" };
      const session = await client.authenticateDevice(`device-${uniqueName()}-vars`, true, undefined, vars);
      assert.deepEqual(session.vars, vars);
      const refreshed = await client.sessionRefresh(session);
      assert.deepEqual(refreshed.vars, vars);
    },
  );

  test("refresh gives working tokens; logout revokes the refresh token and the access token", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const old = Session.restore(p.session.token, p.session.refresh_token);
    const refreshed = await client.sessionRefresh(p.session);
    assert.equal((await client.getAccount(refreshed)).user!.id, p.id);

    assert.equal(await client.sessionLogout(refreshed, refreshed.token, refreshed.refresh_token), true);
    await assertRefused(client.sessionRefresh(old), 401, REFUSED.refresh);
    await assertRefused(client.getAccount(refreshed), 401, REFUSED.token);

    // Other sign-ins of the same user are untouched.
    const other = await client.authenticateEmail(p.email, PASSWORD, false);
    assert.equal((await client.getAccount(other)).user!.id, p.id);
  });

  test(
    "a logged-out token opens no socket",
    nakamaFault("3.32 checks a socket's token against ended sign-ins by the whole token, not its id (socket_ws.go)"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const p = await register(client);
      await client.sessionLogout(p.session, p.session.token, p.session.refresh_token);
      await assert.rejects(Inbox.open(client, p.session));
    },
  );

  test("tokens signed with another key are refused", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    // The same claims under another service's signature.
    const resign = (token: string) => {
      const [head, body] = token.split(".");
      return `${head}.${body}.${createHmac("sha256", "another-service-secret").update(`${head}.${body}`).digest("base64url")}`;
    };
    const forged = Session.restore(resign(p.session.token), resign(p.session.refresh_token));
    await assertRefused(client.getAccount(forged), 401, REFUSED.token);
    await assertRefused(client.sessionRefresh(forged), 401, REFUSED.refresh);
    await assert.rejects(Inbox.open(client, forged));
  });

  test("tokens from another service are refused", nodeOnly("needs a second service"), async () => {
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
    await assertRefused(client.authenticateEmail(p.email, PASSWORD, false), 401, REFUSED.credentials);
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

  test("logout everywhere over the socket answers the caller, whose sign-in ends with the others", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const second = await client.authenticateEmail(p.email, PASSWORD, false);
    const inbox = await Inbox.open(client, p.session);
    await afterThisSecond();
    assert.deepEqual(await inbox.socket.rpc("account.logout_all", "{}"), { id: "account.logout_all", payload: "{}" });
    for (const s of [p.session, second]) await assertRefused(client.getAccount(s), 401, REFUSED.token);
    // The caller's socket is the caller's to close; a new one is refused.
    inbox.close();
    await assert.rejects(Inbox.open(client, p.session));
  });

  test("logout everywhere revokes every sign-in and closes the user's socket", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const second = await client.authenticateEmail(p.email, PASSWORD, false);
    const inbox = await Inbox.open(client, second);
    await afterThisSecond();
    await client.rpc(p.session, "account.logout_all", {});
    const closed = await inbox.next("disconnect");
    assert.deepEqual([closed.code, closed.reason], byHost([4001, "session revoked"], [1000, "server-side session disconnect"]));
    for (const s of [p.session, second]) {
      await assertRefused(client.sessionRefresh(s), 401, REFUSED.refresh);
      await assertRefused(client.getAccount(s), 401, REFUSED.token);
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

  test("repeated wrong passwords on one account are slowed down, others are not", nodeOnly("Nakama has no back-off on wrong passwords"), async () => {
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
