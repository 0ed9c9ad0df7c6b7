import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import { defaultLimits, type Limits } from "../src/host/limits.js";
import type { Service } from "../src/host/service.js";
import {
  assertRefused,
  befriend,
  clientFor,
  Inbox,
  byHost,
  errorKey,
  keyOf,
  nodeOnly,
  onNakama,
  PASSWORD,
  rawSocket,
  register,
  signInFrom,
  snapshot,
  startTestService,
  uniqueName,
  type Player,
} from "./helpers.js";

// Small limits, so that each bound is reached in a few calls.
const small: Partial<Limits> = {
  chatPerMinute: 60,
  chatBurst: 3,
  rpcPerMinute: 60,
  rpcBurst: 5,
  joinsPerMinute: 60,
  joinBurst: 4,
  channelsPerSocket: 3,
  strangerPerHour: 60,
  strangerBurst: 2,
  notificationsKept: 5,
  notificationsPerFrame: 2,
  authFailures: 3,
  authBackoffMs: 400,
};

const startSmall = () =>
  startTestService({ limits: { ...defaultLimits, authPerAddress: 100_000, ...small } as Limits });

interface World {
  client: Client;
  a: Player;
  b: Player; // a stranger to a
  c: Player; // a's friend
  inbox: () => Promise<Inbox>; // a's socket, opened once
  dms: Map<string, string>; // a's direct channels by the other user's id
}

interface AbuseCase {
  attack: string;
  // Allowed steps that lead up to the attack; what they store is not part of the comparison.
  prepare?: (w: World) => Promise<void>;
  attempt: (w: World) => Promise<unknown>;
  refusal: string | RegExp;
  // What the protocol shows of the stored data afterwards, on either host.
  unchanged?: (w: World) => Promise<void>;
  // Why only the Node host refuses it: a bound of its own that Nakama does not have.
  nodeOnly?: string;
}

const rpcPayload = (w: World) => ({ user_ids: [w.c.id] });
const cjk = (bytes: number) => "玩".repeat(Math.floor(bytes / 3)) + "x".repeat(bytes % 3);
async function dm(w: World, to: Player): Promise<string> {
  let id = w.dms.get(to.id);
  if (!id) w.dms.set(to.id, (id = (await (await w.inbox()).socket.joinChat(to.id, 2, true, false)).id));
  return id;
}

const cases: AbuseCase[] = [
  {
    attack: "link the account's own e-mail again with a new password (a session token alone)",
    attempt: (w) => w.client.linkEmail(w.a.session, { email: w.a.email, password: "taken-over-1" }),
    refusal: "forbidden",
    unchanged: async (w) => {
      assert.equal(await keyOf(w.client.authenticateEmail(w.a.email, "taken-over-1", false)), byHost("invalid_credentials", "Invalid credentials."));
      assert.equal((await w.client.authenticateEmail(w.a.email, PASSWORD, false)).user_id, w.a.id);
    },
  },
  {
    attack: "register an e-mail holding a NUL",
    attempt: (w) => w.client.authenticateEmail(`nul\u0000${uniqueName()}@example.com`, PASSWORD, true),
    refusal: "invalid_email",
  },
  {
    attack: "register an e-mail holding a right-to-left override",
    attempt: (w) => w.client.authenticateEmail(`\u202e${uniqueName()}@example.com`, PASSWORD, true),
    refusal: "invalid_email",
  },
  {
    attack: "register an e-mail holding an invisible tag character from outside the basic plane",
    attempt: (w) => w.client.authenticateEmail(`tag\u{e0041}${uniqueName()}@example.com`, PASSWORD, true),
    refusal: "invalid_email",
  },
  {
    attack: "register the decomposed form of a taken e-mail",
    prepare: async (w) => {
      await w.client.authenticateEmail(`caf\u00e9-${w.a.name}@example.com`, PASSWORD, true);
    },
    attempt: (w) => w.client.authenticateEmail(`cafe\u0301-${w.a.name}@example.com`, PASSWORD, true),
    refusal: "email_taken",
    nodeOnly: "Nakama takes a sign-up with a known address and its password as a sign-in",
  },
  {
    attack: "a display name holding a lone surrogate",
    attempt: (w) => w.client.updateAccount(w.a.session, { display_name: "bad\ud800name" }),
    // Nakama's JSON reader refuses the lone surrogate's escape before anything looks at the name.
    refusal: byHost<string | RegExp>("invalid_name", /^proto: syntax error/),
  },
  {
    attack: "session variables too large for a token",
    attempt: (w) => {
      const vars: Record<string, string> = {};
      for (let i = 0; i < 16; i++) vars[`k${i}`.padEnd(64, "k")] = "é".repeat(256);
      return w.client.authenticateDevice(`device-${uniqueName()}-vars`, true, undefined, vars);
    },
    refusal: "invalid_request",
    nodeOnly: "Nakama bounds session variables only by the request size",
  },
  {
    attack: "a direct chat text of 2049 UTF-8 bytes",
    prepare: async (w) => void (await dm(w, w.c)),
    attempt: async (w) => (await w.inbox()).socket.writeChatMessage(await dm(w, w.c), { text: cjk(2049) }),
    refusal: "invalid_chat",
    nodeOnly: "Nakama bounds a chat message only by the socket's frame size (chat.test.ts checks that on both)",
  },
  {
    attack: "chat messages past the burst",
    prepare: async (w) => {
      const channel = await dm(w, w.c);
      for (let i = 0; i < 3; i++) await (await w.inbox()).socket.writeChatMessage(channel, { text: `line ${i}` });
    },
    attempt: async (w) => (await w.inbox()).socket.writeChatMessage(await dm(w, w.c), { text: "one too many" }),
    refusal: "rate_limited",
    nodeOnly: "Nakama has no chat rate limit",
  },
  {
    attack: "direct messages to a stranger past the stranger limit",
    prepare: async (w) => {
      // The chat request counts as the first.
      await (await w.inbox()).socket.writeChatMessage(await dm(w, w.b), { text: "hello stranger" });
    },
    attempt: async (w) => (await w.inbox()).socket.writeChatMessage(await dm(w, w.b), { text: "buy gold" }),
    refusal: "rate_limited",
    nodeOnly: "Nakama has no limit on messages to strangers",
  },
  {
    attack: "remote calls past the burst over HTTP",
    prepare: async (w) => {
      for (let i = 0; i < 5; i++) await w.client.rpc(w.a.session, "lobby.presence", rpcPayload(w));
    },
    attempt: (w) => w.client.rpc(w.a.session, "lobby.presence", rpcPayload(w)),
    refusal: "rate_limited",
    nodeOnly: "Nakama has no rate limit on remote calls",
  },
  {
    attack: "joining more channels than one socket may hold",
    prepare: async (w) => {
      for (const room of ["r1", "r2", "r3"]) await (await w.inbox()).socket.joinChat(room, 1, false, false);
    },
    attempt: async (w) => (await w.inbox()).socket.joinChat("r4", 1, false, false),
    refusal: "channel_unavailable",
    nodeOnly: "Nakama has no bound on the channels of one socket",
  },
  {
    attack: "joining and leaving a channel past the burst",
    prepare: async (w) => {
      const socket = (await w.inbox()).socket;
      for (let i = 0; i < 4; i++) await socket.leaveChat((await socket.joinChat("churn", 1, false, false)).id);
    },
    attempt: async (w) => (await w.inbox()).socket.joinChat("churn", 1, false, false),
    refusal: "rate_limited",
    nodeOnly: "Nakama has no rate limit on channel joins",
  },
  {
    attack: "guessing a password past the free tries, then the right one from the same address",
    prepare: async (w) => {
      for (let i = 0; i < 3; i++) {
        assert.equal((await keyOf(w.client.authenticateEmail(w.a.email, `guess-${i}-x`, false))), "invalid_credentials");
      }
    },
    attempt: (w) => w.client.authenticateEmail(w.a.email, PASSWORD, false),
    refusal: "rate_limited",
    nodeOnly: "Nakama has no back-off on wrong passwords (its lockout guards only the console)",
  },
];

describe("abuse cases: each is refused or bounded and leaves the stored data unchanged", () => {
  let service: Service;
  before(async () => (service = await startSmall()));
  after(() => service.close());

  for (const c of cases) {
    test(c.attack, c.nodeOnly ? nodeOnly(c.nodeOnly) : {}, async () => {
      const client = clientFor(service.nodes[0]);
      const [a, b, cc] = [await register(client), await register(client), await register(client)];
      await befriend(client, a, cc);
      let opened: Inbox | undefined;
      const w: World = { client, a, b, c: cc, inbox: async () => (opened ??= await Inbox.open(client, a.session)), dms: new Map() };
      try {
        await c.prepare?.(w);
        // Nakama's tables are not the suite's to read, and other test files write to them meanwhile.
        const before = onNakama ? "" : snapshot(service);
        const key = await keyOf(c.attempt(w));
        if (typeof c.refusal === "string") assert.equal(key, c.refusal);
        else assert.match(key, c.refusal);
        if (!onNakama) assert.equal(snapshot(service), before);
        await c.unchanged?.(w);
      } finally {
        opened?.close();
      }
    });
  }
});

describe("sessions end where the owner says", () => {
  let service: Service;
  before(async () => (service = await startSmall()));
  after(() => service.close());

  test(
    "a password change revokes every other sign-in and its socket, and keeps the caller's",
    nodeOnly("Nakama's runtime ends all of a user's sign-ins or one named one, never all but the caller's (README)"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const p = await register(client);
      const other = await client.authenticateEmail(p.email, PASSWORD, false);
      const otherInbox = await Inbox.open(client, other);
      await client.rpc(p.session, "account.change_password", { current: PASSWORD, password: "password2" });
      const closed = await otherInbox.next("disconnect");
      assert.deepEqual([closed.code, closed.reason], [4001, "session revoked"]);
      await assertRefused(client.getAccount(other), 401, "unauthorized");
      await assertRefused(client.sessionRefresh(other), 401, "unauthorized");
      assert.equal((await client.getAccount(p.session)).user!.id, p.id);
      const mine = await Inbox.open(client, p.session);
      await mine.settle();
      mine.close();
    },
  );

  test("a password change keeps the caller's sign-in; only the new password signs in", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const other = await client.authenticateEmail(p.email, PASSWORD, false);
    await client.rpc(p.session, "account.change_password", { current: PASSWORD, password: "password2" });
    assert.equal((await client.getAccount(p.session)).user!.id, p.id);
    assert.equal(await keyOf(client.authenticateEmail(p.email, PASSWORD, false)), byHost("invalid_credentials", "Invalid credentials."));
    assert.equal((await client.authenticateEmail(p.email, "password2", false)).user_id, p.id);
    // The accepted difference: on Nakama the other sign-in runs on until it expires.
    assert.equal(await keyOf(client.getAccount(other)), byHost("unauthorized", "accepted"));
  });

  test("a password change over the socket keeps that socket", async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const inbox = await Inbox.open(client, p.session);
    await inbox.socket.rpc("account.change_password", JSON.stringify({ current: PASSWORD, password: "password2" }));
    await inbox.settle();
    assert.deepEqual(inbox.unread("disconnect"), []);
    inbox.close();
  });

  test("logout closes the sockets of that sign-in only", nodeOnly("Nakama's logout ends the tokens, not the sockets already open"), async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const raw = await rawSocket(service.nodes[0].url, p.session.token);
    const closed = new Promise<[number, string]>((resolve) => raw.ws.on("close", (code, r) => resolve([code, r.toString()])));
    const other = await client.authenticateEmail(p.email, PASSWORD, false);
    await client.sessionLogout(p.session, p.session.token, p.session.refresh_token);
    assert.deepEqual(await closed, [4001, "session revoked"]);
    const inbox = await Inbox.open(client, other);
    await inbox.settle();
    inbox.close();
  });
});

// Nakama keeps notices for the client to list (GET /v2/notification) and neither collapses nor caps them.
describe("inboxes of offline users", nodeOnly("kept notices are pushed, collapsed and capped by the Node host"), () => {
  let service: Service;
  before(async () => (service = await startSmall()));
  after(() => service.close());

  test("repeated notices of one kind from one sender collapse into the latest", async () => {
    const client = clientFor(service.nodes[0]);
    const target = await register(client);
    const pest = await register(client);
    for (let i = 0; i < 6; i++) {
      await client.addFriends(pest.session, [target.id]);
      await client.deleteFriends(pest.session, [target.id]);
    }
    await client.addFriends(pest.session, [target.id]);
    const inbox = await Inbox.open(client, target.session);
    await inbox.settle();
    const notices = inbox.unread("notification");
    assert.deepEqual(
      notices.map((n) => [n.code, n.sender_id]),
      [[-2, pest.id]],
    );
    inbox.close();
  });

  test("kept notices are capped, the oldest going first, and come in small frames", async () => {
    const client = clientFor(service.nodes[0]);
    const target = await register(client);
    const senders: Player[] = [];
    for (let i = 0; i < 7; i++) {
      const s = await register(client);
      senders.push(s);
      await client.addFriends(s.session, [target.id]);
    }
    const raw = await rawSocket(service.nodes[0].url, target.session.token);
    raw.ws.send(JSON.stringify({ cid: "1", ping: {} }));
    await raw.reply("1");
    const frames = raw.frames.filter((f) => f.notifications).map((f) => f.notifications.notifications);
    assert.ok(frames.every((f) => f.length <= 2), `frames of ${frames.map((f) => f.length)}`);
    assert.deepEqual(
      frames.flat().map((n: { sender_id: string }) => n.sender_id),
      senders.slice(2).map((s) => s.id),
    );
    const kept = service.groups[0].store.db.prepare("SELECT COUNT(*) AS n FROM notifications WHERE user_id = ?").get(target.id);
    assert.deepEqual(kept, { n: 5 });
    raw.ws.close();
  });
});

describe("sign-ins per address", () => {
  let service: Service;
  // The deployed allowance: 60 a minute per address (nginx in front of Nakama, the limits here).
  before(async () => (service = await startTestService({ limits: { ...defaultLimits, authPerAddress: 60, authFailures: 100_000 } })));
  after(() => service.close());

  test("an address gets its 60 tries, then is refused for a while; another address is not", async () => {
    const node = service.nodes[0];
    // Loopback addresses of this run alone: a stack's allowances outlive a run.
    const [from, other] = [0, 1].map(() => `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 256)}.${2 + Math.floor(Math.random() * 250)}`);
    const tries = [];
    // More than a minute's refill could give on a slow machine: the refusal comes whatever the pace.
    for (let i = 0; i < 90; i++) tries.push(await signInFrom(node, from, `${uniqueName()}@example.com`, "wrong-pass-1"));
    // Unknown accounts: refused as wrong passwords are (each host words that in its own way).
    assert.deepEqual(new Set(tries.slice(0, 60).map((t) => t.status)), new Set([401]));
    const refused = tries.filter((t) => t.status === 429);
    assert.ok(refused.length > 0, "no sign-in was refused");
    assert.deepEqual(new Set(refused.map((t) => errorKey(t.body))), new Set(["rate_limited"]));
    const elsewhere = await signInFrom(node, other, `${uniqueName()}@example.com`, "wrong-pass-1");
    assert.equal(elsewhere.status, 401);
  });
});

describe("account rules under attack", () => {
  let service: Service;
  before(async () => (service = await startSmall()));
  after(() => service.close());

  test("wrong passwords from one address never lock the owner out elsewhere, and the wait ends", nodeOnly("Nakama has no back-off on wrong passwords"), async () => {
    const client = clientFor(service.nodes[0]);
    const p = await register(client);
    const node = service.nodes[0];
    for (let i = 0; i < 3; i++) {
      assert.equal((await signInFrom(node, "127.0.0.2", p.email, `guess-${i}-x`)).body.error, "invalid_credentials");
    }
    // The user name is the same account: no fresh tries by switching names.
    assert.equal((await signInFrom(node, "127.0.0.2", p.name, PASSWORD)).body.error, "rate_limited");
    assert.equal((await signInFrom(node, "127.0.0.2", p.email, PASSWORD)).body.error, "rate_limited");
    assert.equal((await signInFrom(node, "127.0.0.1", p.email, PASSWORD)).status, 200);
    assert.equal((await signInFrom(node, "127.0.0.1", p.name, PASSWORD)).status, 200);
    await new Promise((r) => setTimeout(r, 450));
    assert.equal((await signInFrom(node, "127.0.0.2", p.email, PASSWORD)).status, 200);
  });

  test(
    "session variables at the bound give a token that the service takes",
    nodeOnly("the bound is the Node host's; nakama-js reads Nakama's UTF-8 token payload as Latin-1"),
    async () => {
      const client = clientFor(service.nodes[0]);
      const vars: Record<string, string> = {};
      // Escaped in the token as \u00e9: six bytes each, 2016 bytes of variables with the JSON.
      for (let i = 0; i < 4; i++) vars[`key${i}`] = "é".repeat(80);
      const session = await client.authenticateDevice(`device-${uniqueName()}-vars`, true, undefined, vars);
      assert.deepEqual(session.vars, vars);
      assert.ok((await client.getAccount(session)).user!.id);
      const refreshed = await client.sessionRefresh(session);
      assert.ok((await client.getAccount(refreshed)).user!.id);
    },
  );

  test("an e-mail signs in in either composed or decomposed form", async () => {
    const client = clientFor(service.nodes[0]);
    const name = uniqueName();
    const created = await client.authenticateEmail(`cafe\u0301-${name}@example.com`, PASSWORD, true);
    const again = await client.authenticateEmail(`caf\u00e9-${name}@example.com`, PASSWORD, false);
    assert.equal(again.user_id, created.user_id);
    assert.equal((await client.getAccount(again)).email, `caf\u00e9-${name}@example.com`.toLowerCase());
  });

  test("a chat text of 2046 UTF-8 bytes in Chinese is delivered whole", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    await befriend(client, a, b);
    const aInbox = await Inbox.open(client, a.session);
    const bInbox = await Inbox.open(client, b.session);
    const channel = await aInbox.socket.joinChat(b.id, 2, true, false);
    await bInbox.socket.joinChat(a.id, 2, true, false);
    const text = cjk(2046);
    await aInbox.socket.writeChatMessage(channel.id, { text });
    assert.equal((await bInbox.next("message")).content.text, text);
    aInbox.close();
    bInbox.close();
  });

  test("a blocked user cannot follow the blocker's presence or room", nodeOnly("Nakama lets any user follow any user's status"), async () => {
    const client = clientFor(service.nodes[0]);
    const blocker = await register(client);
    const blocked = await register(client);
    await befriend(client, blocker, blocked);
    const blockerInbox = await Inbox.open(client, blocker.session);
    const blockedInbox = await Inbox.open(client, blocked.session);
    // Already following when the block comes, and trying again afterwards.
    const before = await blockedInbox.socket.followUsers([blocker.id]);
    assert.equal(before.presences.length, 1);
    await client.blockFriends(blocker.session, [blocked.id]);
    const after = await blockedInbox.socket.followUsers([blocker.id]);
    assert.deepEqual(after.presences ?? [], []);
    await blockerInbox.socket.updateStatus(JSON.stringify({ state: "room", room: "1d5e0c3a-2f41-4b7e-9a36-0c1b2d3e4f50.local" }));
    await blockerInbox.settle();
    await blockedInbox.settle();
    assert.deepEqual(blockedInbox.unread("status"), []);
    blockerInbox.close();
    blockedInbox.close();
  });
});
