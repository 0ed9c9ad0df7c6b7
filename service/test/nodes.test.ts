import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Session } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import {
  assertRefused,
  befriend,
  byHost,
  clientFor,
  fetchJson,
  Inbox,
  nodeOnly,
  PASSWORD,
  REFUSED,
  register,
  startTestService,
} from "./helpers.js";

const twoNodes = [
  { name: "east", port: 0 },
  { name: "west", port: 0 },
];

describe("remote procedures of friends and presence", () => {
  let service: Service;
  before(async () => (service = await startTestService()));
  after(() => service.close());

  test("room invites go only to friends, as notification 100", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const stranger = await register(client);
    await befriend(client, a, b);
    const bInbox = await Inbox.open(client, b.session);
    await bInbox.drain();

    await client.rpc(a.session, "room.invite", { user_id: b.id, room_id: "1d5e0c3a-2f41-4b7e-9a36-0c1b2d3e4f50.local" });
    const invite = await bInbox.next("notification");
    assert.equal(invite.code, 100);
    assert.equal(invite.sender_id, a.id);
    assert.deepEqual(invite.content, {
      room_id: "1d5e0c3a-2f41-4b7e-9a36-0c1b2d3e4f50.local",
      room_name: "",
      from: a.name,
    });

    const room = { room_id: "1d5e0c3a-2f41-4b7e-9a36-0c1b2d3e4f50.local" };
    await assertRefused(client.rpc(a.session, "room.invite", { user_id: stranger.id, ...room }), 400, "not_friends");
    await client.addFriends(a.session, [stranger.id]); // a request is not a friendship
    await assertRefused(client.rpc(a.session, "room.invite", { user_id: stranger.id, ...room }), 400, "not_friends");
    await assertRefused(
      client.rpc(a.session, "room.invite", { user_id: "00000000-0000-4000-8000-000000000000", ...room }),
      400,
      "user_not_found",
    );
    await assertRefused(client.rpc(a.session, "room.invite", { user_id: b.id, room_id: "no room" }), 400, "invalid_request");
    bInbox.close();
  });

  test("unknown remote procedures answer 404; a call needs a valid session", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    await assertRefused(client.rpc(a.session, "no.such.call", {}), 404, byHost("not_found", "RPC function not found"));
    const forged = Session.restore(a.session.token.replace(/\.[^.]+$/, ".AAAA"), "");
    await assertRefused(client.rpc(forged, "lobby.presence", { user_ids: [] }), 401, REFUSED.token);
  });

  test("lobby.presence reports online friends with their status, nobody else", async () => {
    const client = clientFor(service.nodes[0]);
    const a = await register(client);
    const friend = await register(client);
    const stranger = await register(client);
    const offline = await register(client);
    await befriend(client, a, friend);
    await befriend(client, a, offline);
    const f = await Inbox.open(client, friend.session);
    const s = await Inbox.open(client, stranger.session);
    await f.socket.updateStatus(JSON.stringify({ state: "in_game" }));
    const answer = await client.rpc(a.session, "lobby.presence", { user_ids: [friend.id, stranger.id, offline.id] });
    assert.deepEqual(answer.payload, { players: [{ user: friend.id, status: JSON.stringify({ state: "in_game" }) }] });
    f.close();
    s.close();
  });
});

describe("linked nodes share one state", nodeOnly("two nodes of one Node service command"), () => {
  let service: Service;
  before(async () => (service = await startTestService({ nodes: twoNodes, linked: true })));
  after(() => service.close());

  test("an account made on one node signs in, befriends and chats on the other", async () => {
    const [east, west] = service.nodes.map((n) => clientFor(n));
    const a = await register(east);
    const b = await register(west);
    const aOnWest = await west.authenticateEmail(a.email, PASSWORD, false);
    assert.equal(aOnWest.user_id, a.id);
    await befriend(east, a, b);

    // Presence crosses nodes: a follows on east, b connects on west.
    const aInbox = await Inbox.open(east, a.session);
    await aInbox.socket.followUsers([b.id]);
    const bInbox = await Inbox.open(west, b.session);
    await bInbox.drain();
    const join = await aInbox.next("status");
    assert.equal(join.joins[0].user_id, b.id);
    const polled = await east.rpc(a.session, "lobby.presence", { user_ids: [b.id] });
    assert.deepEqual(polled.payload, { players: [{ user: b.id, status: "" }] });

    // Direct chat crosses nodes; the lobby room channel does not.
    const dm = await aInbox.socket.joinChat(b.id, 2, true, false);
    await bInbox.socket.joinChat(a.id, 2, true, true);
    await aInbox.socket.writeChatMessage(dm.id, { text: "over the wire" });
    assert.equal((await bInbox.next("message")).content.text, "over the wire");
    const lobbyA = await aInbox.socket.joinChat("lobby.global", 1, false, false);
    await bInbox.socket.joinChat("lobby.global", 1, false, false);
    await aInbox.socket.writeChatMessage(lobbyA.id, { text: "east only" });
    await aInbox.next("message", (m) => m.content.text === "east only");
    await bInbox.settle();
    assert.deepEqual(bInbox.unread("message"), []);

    // One socket per user across the group: a on west takes over a on east.
    const aWest = await Inbox.open(west, aOnWest);
    assert.equal((await aInbox.next("notification", (n) => n.code === -7)).code, -7);
    assert.equal((await aInbox.next("disconnect")).reason, "server-side session disconnect");
    aWest.close();
    bInbox.close();
  });

  test("config says linked and both nodes list both nodes", async () => {
    for (const node of service.nodes) {
      const config = await fetchJson(node, "/kest/config");
      assert.deepEqual(config.body, {
        min_launcher: 0,
        allowed_builds: [],
        ranked_node: "east",
        guest_enabled: true,
        linked: true,
        ranked_queues: [],
      });
      const nodes = await fetchJson(node, "/kest/nodes");
      assert.deepEqual(nodes.body, {
        nodes: service.nodes.map((n) => ({ name: n.name, url: n.url })),
        relays: [],
      });
    }
  });
});

describe("unlinked nodes keep separate states", nodeOnly("two nodes of one Node service command"), () => {
  let service: Service;
  before(async () => (service = await startTestService({ nodes: twoNodes })));
  after(() => service.close());

  test("an account of one node is unknown on the other, and its token does not work there", async () => {
    const [east, west] = service.nodes.map((n) => clientFor(n));
    const a = await register(east);
    await assertRefused(west.authenticateEmail(a.email, PASSWORD, false), 401, "invalid_credentials");
    await assertRefused(west.getAccount(a.session), 401, "unauthorized");
    // The same name can be taken on the other node.
    const again = await west.authenticateEmail(a.email, PASSWORD, true, a.name);
    assert.notEqual(again.user_id, a.id);
    assert.equal((await fetchJson(service.nodes[1], "/kest/config")).body.linked, false);
  });
});

describe("HTTP paths of the nodes", () => {
  let service: Service;
  before(
    async () =>
      (service = await startTestService({
        config: { min_launcher: 2, allowed_builds: ["b1"], guest_enabled: false },
        announcement: { text: "Maintenance at ten", level: "warn", updated_at: 5 },
        relays: [{ id: "r1", gateway: "wss://relay.example", region: "eu" }],
      })),
  );
  after(() => service.close());

  test("documents, ready, health, stats and configuration from the settings", nodeOnly("the Node service's settings and paths"), async () => {
    const node = service.nodes[0];
    assert.deepEqual((await fetchJson(node, "/nodes.json")).body, { nodes: [{ name: "local", url: node.url }] });
    assert.deepEqual((await fetchJson(node, "/kest/nodes")).body.relays, [
      { id: "r1", gateway: "wss://relay.example", region: "eu" },
    ]);
    assert.equal((await fetchJson(node, "/kest/ready")).status, 200);
    assert.deepEqual((await fetchJson(node, "/healthcheck")).body, {});
    const config = (await fetchJson(node, "/kest/config")).body;
    assert.deepEqual(
      [config.min_launcher, config.allowed_builds, config.guest_enabled],
      [2, ["b1"], false],
    );

    const client = clientFor(node);
    const a = await register(client);
    const b = await register(client);
    const aInbox = await Inbox.open(client, a.session);
    const bInbox = await Inbox.open(client, b.session);
    // A socket counts once it tells its status, as the launcher does on connecting.
    await aInbox.socket.updateStatus(JSON.stringify({ state: "online" }));
    await bInbox.socket.updateStatus(JSON.stringify({ state: "in_game" }));
    const stats = (await fetchJson(node, "/kest/stats")).body;
    assert.deepEqual(stats, {
      online: 2,
      in_game: 1,
      registered: 2,
      games_24h: 0,
      announcement: { text: "Maintenance at ten", level: "warn", updated_at: 5 },
    });
    const counts = async () => {
      const s = (await fetchJson(node, "/kest/stats")).body;
      return [s.online, s.in_game];
    };
    await bInbox.socket.updateStatus(JSON.stringify({ state: "room", room: "r1" }));
    assert.deepEqual(await counts(), [2, 0]);
    await bInbox.socket.updateStatus(JSON.stringify({ state: "in_game" }));
    assert.deepEqual(await counts(), [2, 1]);
    // A closed socket leaves both counts once the service has seen it go.
    bInbox.close();
    for (let i = 0; (await counts())[0] !== 1; i++) {
      assert.ok(i < 100, "the closed socket is still counted");
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(await counts(), [1, 0]);
    aInbox.close();

    // Guests are turned away when the settings say so.
    await assertRefused(client.authenticateDevice("device-0123456789-guest", true), 403, "guest_disabled");
  });

  test("CORS: a page of any origin may call the API with its token, and unknown paths answer 404", async () => {
    const node = service.nodes[0];
    const preflight = await fetch(node.url + "/v2/account", {
      method: "OPTIONS",
      headers: {
        Origin: "http://page.example",
        "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "authorization,content-type",
      },
    });
    assert.ok(preflight.ok, `preflight answered ${preflight.status}`);
    assert.equal(preflight.headers.get("access-control-allow-origin"), "*");
    const allowed = (name: string) => (preflight.headers.get(name) ?? "").toLowerCase().split(/,\s*/);
    for (const header of ["authorization", "content-type"]) assert.ok(allowed("access-control-allow-headers").includes(header), header);
    assert.ok(allowed("access-control-allow-methods").includes("put"));
    const p = await register(clientFor(node));
    const plain = await fetch(node.url + "/v2/account", { headers: { Origin: "http://page.example", Authorization: `Bearer ${p.session.token}` } });
    assert.deepEqual([plain.status, plain.headers.get("access-control-allow-origin")], [200, "*"]);
    const missing = await fetchJson(node, "/nowhere");
    assert.deepEqual([missing.status, missing.body.message], [404, byHost("not_found", "Not Found")]);
  });

  test("CORS: the Node host's full answer, on its own paths too", nodeOnly("Nakama echoes the asked headers and method, and has none of these paths"), async () => {
    const node = service.nodes[0];
    const preflight = await fetch(node.url + "/v2/account", {
      method: "OPTIONS",
      headers: { Origin: "http://page.example", "Access-Control-Request-Method": "GET" },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get("access-control-allow-origin"), "*");
    assert.equal(preflight.headers.get("access-control-allow-headers"), "Authorization, Content-Type, User-Agent");
    assert.equal(preflight.headers.get("access-control-allow-methods"), "GET, HEAD, POST, PUT, DELETE");
    const plain = await fetchJson(node, "/kest/config", { headers: { Origin: "http://page.example" } });
    assert.equal(plain.headers.get("access-control-allow-origin"), "*");
    const missing = await fetchJson(node, "/nowhere");
    assert.deepEqual([missing.status, missing.body.error], [404, "not_found"]);
  });
});

describe("a database file", nodeOnly("restarts the Node service on its SQLite file"), () => {
  const folder = mkdtempSync(join(tmpdir(), "kestrel-service-"));
  after(() => rmSync(folder, { recursive: true, force: true }));

  test("accounts, devices, friends, messages, pending notices and tokens survive a restart", async () => {
    const db = join(folder, "state.sqlite");
    let service = await startTestService({ db });
    let client = clientFor(service.nodes[0]);
    const a = await register(client);
    const b = await register(client);
    const guest = await client.authenticateDevice("device-0123456789-file", true);
    await befriend(client, a, b);
    const aInbox = await Inbox.open(client, a.session);
    const dm = await aInbox.socket.joinChat(b.id, 2, true, false);
    await aInbox.socket.writeChatMessage(dm.id, { text: "kept" });
    aInbox.close();
    await service.close();

    service = await startTestService({ db });
    try {
      client = clientFor(service.nodes[0]);
      // The token secret was kept, so the old tokens still work.
      assert.equal((await client.getAccount(a.session)).user!.id, a.id);
      assert.equal((await client.authenticateDevice("device-0123456789-file", true)).user_id, guest.user_id);
      const friends = await client.listFriends(b.session);
      assert.deepEqual(friends.friends!.map((f) => [f.user!.id, f.state]), [[a.id, 0]]);
      const history = await client.listChannelMessages(b.session, dm.id, 50, false);
      assert.deepEqual(history.messages!.map((m) => (m.content as { text: string }).text), ["kept"]);
      const bInbox = await Inbox.open(client, b.session);
      const pending = await bInbox.next("notification", (n) => n.code === 101);
      assert.equal(pending.content.text, "kept");
      bInbox.close();
    } finally {
      await service.close();
    }
  });
});
