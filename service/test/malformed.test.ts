import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Service } from "../src/service.js";
import { befriend, clientFor, register, SERVER_KEY, snapshot, startTestService, type Player } from "./helpers.js";

describe("malformed requests", () => {
  let service: Service;
  let a: Player;
  let b: Player;
  before(async () => {
    service = await startTestService();
    const client = clientFor(service.nodes[0]);
    a = await register(client);
    b = await register(client);
    await befriend(client, a, b);
  });
  after(() => service.close());

  test("each gets a 4xx with an error key and leaves the stored data unchanged", async () => {
    const basic = "Basic " + Buffer.from(SERVER_KEY + ":").toString("base64");
    const bearer = () => "Bearer " + a.session.token;
    const dm = `4.${[a.id, b.id].sort().join(".")}.`;
    const rpc = (payload: unknown) => JSON.stringify(JSON.stringify(payload));
    // [label, method, path, authorization, body, status, key]
    const cases: [string, string, string, string | (() => string) | null, string | null, number, string][] = [
      ["auth: broken JSON", "POST", "/v2/account/authenticate/email?create=true&", basic, "{", 400, "invalid_request"],
      ["auth: empty body", "POST", "/v2/account/authenticate/email?create=true&", basic, "", 400, "invalid_request"],
      ["auth: array body", "POST", "/v2/account/authenticate/email?create=true&", basic, "[]", 400, "invalid_request"],
      ["auth: number e-mail", "POST", "/v2/account/authenticate/email", basic, '{"email":5,"password":"password1"}', 400, "invalid_request"],
      ["auth: unknown field", "POST", "/v2/account/authenticate/email", basic, '{"email":"x@example.com","password":"password1","admin":true}', 400, "invalid_request"],
      ["auth: bad create flag", "POST", "/v2/account/authenticate/email?create=maybe&", basic, '{"email":"x@example.com","password":"password1"}', 400, "invalid_request"],
      ["auth: repeated create", "POST", "/v2/account/authenticate/email?create=true&create=false&", basic, '{"email":"x@example.com","password":"password1"}', 400, "invalid_request"],
      ["auth: vars not text", "POST", "/v2/account/authenticate/device", basic, '{"id":"device-0123456789","vars":{"a":1}}', 400, "invalid_request"],
      ["auth: no server key", "POST", "/v2/account/authenticate/device", null, '{"id":"device-0123456789"}', 401, "unauthorized"],
      ["auth: SQL in the name", "POST", "/v2/account/authenticate/email?create=true&username=x'%3B%20DROP%20TABLE%20users%3B--&", basic, '{"email":"y@example.com","password":"password1"}', 400, "invalid_username"],
      ["refresh: no token", "POST", "/v2/account/session/refresh", basic, '{"vars":{}}', 400, "invalid_request"],
      ["refresh: garbage token", "POST", "/v2/account/session/refresh", basic, '{"token":"a.b.c"}', 401, "unauthorized"],
      ["refresh: access token", "POST", "/v2/account/session/refresh", basic, JSON.stringify({ token: a.session.token }), 401, "unauthorized"],
      ["account: no bearer", "GET", "/v2/account", null, null, 401, "unauthorized"],
      ["account: user name not text", "PUT", "/v2/account", bearer, '{"username":7}', 400, "invalid_request"],
      ["account: unknown field", "PUT", "/v2/account", bearer, '{"avatar_url":"http://x"}', 400, "invalid_request"],
      ["account: long user name", "PUT", "/v2/account", bearer, JSON.stringify({ username: "n".repeat(25) }), 400, "invalid_username"],
      ["link: no password", "POST", "/v2/account/link/email", bearer, '{"email":"z@example.com"}', 400, "invalid_request"],
      ["friends: no targets", "POST", "/v2/friend?", bearer, null, 400, "invalid_request"],
      ["friends: bad id", "POST", "/v2/friend?ids=1%20OR%201%3D1&", bearer, null, 400, "invalid_request"],
      ["friends: delete bad id", "DELETE", "/v2/friend?ids=x&", bearer, null, 400, "invalid_request"],
      ["friends: block unknown", "POST", "/v2/friend/block?usernames=nobody-at-all&", bearer, null, 400, "user_not_found"],
      ["friends: zero limit", "GET", "/v2/friend?limit=0&", bearer, null, 400, "invalid_request"],
      ["friends: word limit", "GET", "/v2/friend?limit=ten&", bearer, null, 400, "invalid_request"],
      ["friends: bad state", "GET", "/v2/friend?state=9&", bearer, null, 400, "invalid_request"],
      ["users: bad id", "GET", "/v2/user?ids=nope&", bearer, null, 400, "invalid_request"],
      ["channel: unknown form", "GET", "/v2/channel/5.x.y.", bearer, null, 400, "channel_unavailable"],
      ["channel: bad cursor", "GET", `/v2/channel/${encodeURIComponent(dm)}?cursor=zzz&`, bearer, null, 400, "invalid_cursor"],
      ["rpc: object body", "POST", "/v2/rpc/room.invite", bearer, '{"user_id":"x"}', 400, "invalid_request"],
      ["rpc: text not JSON", "POST", "/v2/rpc/room.invite", bearer, '"{oops"', 400, "invalid_request"],
      ["rpc: payload array", "POST", "/v2/rpc/lobby.presence", bearer, rpc([1]), 400, "invalid_request"],
      ["rpc: extra field", "POST", "/v2/rpc/room.invite", bearer, rpc({ user_id: b.id, room_id: "r.local", x: 1 }), 400, "invalid_request"],
      ["rpc: number password", "POST", "/v2/rpc/account.change_password", bearer, rpc({ current: 1, password: 2 }), 400, "invalid_request"],
      ["rpc: too many ids", "POST", "/v2/rpc/lobby.presence", bearer, rpc({ user_ids: Array(501).fill(b.id) }), 400, "invalid_request"],
      ["rpc: logout_all with fields", "POST", "/v2/rpc/account.logout_all", bearer, rpc({ all: true }), 400, "invalid_request"],
      ["rpc: unknown id", "POST", "/v2/rpc/account.delete", bearer, rpc({}), 404, "not_found"],
      ["body too large", "POST", "/v2/rpc/lobby.presence", bearer, rpc({ user_ids: ["x".repeat(300 * 1024)] }), 413, "invalid_request"],
      ["reset: unknown field", "POST", "/kest/auth/reset_request", null, '{"email":"a@example.com","to":"b"}', 400, "invalid_request"],
    ];

    const before = snapshot(service);
    for (const [label, method, path, auth, body, status, key] of cases) {
      const headers: Record<string, string> = { "Content-Type": "application/json" };
      const authorization = typeof auth === "function" ? auth() : auth;
      if (authorization) headers.Authorization = authorization;
      const res = await fetch(service.nodes[0].url + path, { method, headers, body: body ?? undefined });
      const answer = (await res.json()) as Record<string, unknown>;
      assert.deepEqual(
        { status: res.status, error: answer.error, message: answer.message },
        { status, error: key, message: key },
        label,
      );
    }
    assert.equal(snapshot(service), before);
    // The service still answers normally afterwards.
    assert.equal((await clientFor(service.nodes[0]).getAccount(a.session)).user!.id, a.id);
  });
});
