import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Service } from "../src/host/service.js";
import { befriend, clientFor, onNakama, register, SERVER_KEY, snapshot, startTestService, type Player } from "./helpers.js";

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

  test("each gets a 4xx with an error key (Nakama: its own text) and leaves the stored data unchanged", async () => {
    const basic = "Basic " + Buffer.from(SERVER_KEY + ":").toString("base64");
    const bearer = () => "Bearer " + a.session.token;
    const dm = `4.${[a.id, b.id].sort().join(".")}.`;
    const rpc = (payload: unknown) => JSON.stringify(JSON.stringify(payload));
    // Nakama's own status and text; "same" where the module answers on both hosts; null where Nakama takes
    // the request (it reads JSON leniently, and its request size is the deployment's) or has no such path.
    type Nakama = [number, string | undefined] | "same" | null;
    // [label, method, path, authorization, body, status, key, Nakama]
    const cases: [string, string, string, string | (() => string) | null, string | null, number, string, Nakama][] = [
      ["auth: broken JSON", "POST", "/v2/account/authenticate/email?create=true&", basic, "{", 400, "invalid_request", [400, "unexpected EOF"]],
      ["auth: empty body", "POST", "/v2/account/authenticate/email?create=true&", basic, "", 400, "invalid_request", [400, "Password must be at least 8 characters long."]],
      ["auth: array body", "POST", "/v2/account/authenticate/email?create=true&", basic, "[]", 400, "invalid_request", [400, "proto: syntax error (line 1:1): unexpected token ["]],
      ["auth: number e-mail", "POST", "/v2/account/authenticate/email", basic, '{"email":5,"password":"password1"}', 400, "invalid_request", [400, "proto: (line 1:10): invalid value for string field email: 5"]],
      ["auth: unknown field", "POST", "/v2/account/authenticate/email", basic, '{"email":"x@example.com","password":"password1","admin":true}', 400, "invalid_request", null],
      ["auth: bad create flag", "POST", "/v2/account/authenticate/email?create=maybe&", basic, '{"email":"x@example.com","password":"password1"}', 400, "invalid_request", [400, 'parsing field "create": strconv.ParseBool: parsing "maybe": invalid syntax']],
      ["auth: repeated create", "POST", "/v2/account/authenticate/email?create=true&create=false&", basic, '{"email":"x@example.com","password":"password1"}', 400, "invalid_request", [400, 'too many values for field "create": true, false']],
      ["auth: vars not text", "POST", "/v2/account/authenticate/device", basic, '{"id":"device-0123456789","vars":{"a":1}}', 400, "invalid_request", [400, "proto: (line 1:39): invalid value for string field value: 1"]],
      ["auth: no server key", "POST", "/v2/account/authenticate/device", null, '{"id":"device-0123456789"}', 401, "unauthorized", [401, "Server key required"]],
      ["auth: SQL in the name", "POST", "/v2/account/authenticate/email?create=true&username=x'%3B%20DROP%20TABLE%20users%3B--&", basic, '{"email":"y@example.com","password":"password1"}', 400, "invalid_username", "same"],
      ["refresh: no token", "POST", "/v2/account/session/refresh", basic, '{"vars":{}}', 400, "invalid_request", [400, "Refresh token is required."]],
      ["refresh: garbage token", "POST", "/v2/account/session/refresh", basic, '{"token":"a.b.c"}', 401, "unauthorized", [401, "Refresh token invalid or expired."]],
      ["refresh: access token", "POST", "/v2/account/session/refresh", basic, JSON.stringify({ token: a.session.token }), 401, "unauthorized", [401, "Refresh token invalid or expired."]],
      ["account: no bearer", "GET", "/v2/account", null, null, 401, "unauthorized", [401, "Auth token required"]],
      ["account: user name not text", "PUT", "/v2/account", bearer, '{"username":7}', 400, "invalid_request", [400, "proto: (line 1:13): invalid value for string field value: 7"]],
      ["account: unknown field", "PUT", "/v2/account", bearer, '{"avatar_url":"http://x"}', 400, "invalid_request", null],
      ["account: long user name", "PUT", "/v2/account", bearer, JSON.stringify({ username: "n".repeat(25) }), 400, "invalid_username", "same"],
      ["link: no password", "POST", "/v2/account/link/email", bearer, '{"email":"z@example.com"}', 400, "invalid_request", [403, "forbidden"]],
      ["friends: no targets", "POST", "/v2/friend?", bearer, null, 400, "invalid_request", null],
      ["friends: bad id", "POST", "/v2/friend?ids=1%20OR%201%3D1&", bearer, null, 400, "invalid_request", [400, "Invalid user ID '1 OR 1=1'."]],
      ["friends: delete bad id", "DELETE", "/v2/friend?ids=x&", bearer, null, 400, "invalid_request", [400, "Invalid user ID 'x'."]],
      ["friends: block unknown", "POST", "/v2/friend/block?usernames=nobody-at-all&", bearer, null, 400, "user_not_found", [400, "No valid ID or username was provided."]],
      ["friends: zero limit", "GET", "/v2/friend?limit=0&", bearer, null, 400, "invalid_request", [400, "Invalid limit - limit must be between 1 and 1000."]],
      ["friends: word limit", "GET", "/v2/friend?limit=ten&", bearer, null, 400, "invalid_request", [400, 'parsing field "limit": strconv.ParseInt: parsing "ten": invalid syntax']],
      ["friends: bad state", "GET", "/v2/friend?state=9&", bearer, null, 400, "invalid_request", [400, "Invalid state - state must be between 0 and 3."]],
      ["users: bad id", "GET", "/v2/user?ids=nope&", bearer, null, 400, "invalid_request", [400, "ID 'nope' is not a valid system ID."]],
      ["channel: unknown form", "GET", "/v2/channel/5.x.y.", bearer, null, 400, "channel_unavailable", [400, "Invalid channel ID."]],
      ["channel: bad cursor", "GET", `/v2/channel/${encodeURIComponent(dm)}?cursor=zzz&`, bearer, null, 400, "invalid_cursor", [400, "Cursor is invalid or expired."]],
      ["rpc: object body", "POST", "/v2/rpc/room.invite", bearer, '{"user_id":"x"}', 400, "invalid_request", [400, "json: cannot unmarshal object into Go value of type string"]],
      ["rpc: text not JSON", "POST", "/v2/rpc/room.invite", bearer, '"{oops"', 400, "invalid_request", "same"],
      ["rpc: payload array", "POST", "/v2/rpc/lobby.presence", bearer, rpc([1]), 400, "invalid_request", "same"],
      ["rpc: extra field", "POST", "/v2/rpc/room.invite", bearer, rpc({ user_id: b.id, room_id: "r.local", x: 1 }), 400, "invalid_request", "same"],
      ["rpc: number password", "POST", "/v2/rpc/account.change_password", bearer, rpc({ current: 1, password: 2 }), 400, "invalid_request", "same"],
      ["rpc: too many ids", "POST", "/v2/rpc/lobby.presence", bearer, rpc({ user_ids: Array(501).fill(b.id) }), 400, "invalid_request", "same"],
      ["rpc: logout_all with fields", "POST", "/v2/rpc/account.logout_all", bearer, rpc({ all: true }), 400, "invalid_request", "same"],
      ["rpc: unknown id", "POST", "/v2/rpc/account.delete", bearer, rpc({}), 404, "not_found", [404, "RPC function not found"]],
      ["body too large", "POST", "/v2/rpc/lobby.presence", bearer, rpc({ user_ids: ["x".repeat(300 * 1024)] }), 413, "invalid_request", null],
      // Past both hosts' bound: nginx refuses it before Nakama, in HTML.
      ["body far too large", "POST", "/v2/rpc/lobby.presence", bearer, rpc({ user_ids: ["x".repeat(5 * 1024 * 1024)] }), 413, "invalid_request", [413, undefined]],
      ["reset: unknown field", "POST", "/kest/auth/reset_request", null, '{"email":"a@example.com","to":"b"}', 400, "invalid_request", null],
    ];

    // Nakama's tables are not the suite's to read, and other test files write to them meanwhile.
    const before = onNakama ? "" : snapshot(service);
    for (const [label, method, path, auth, body, status, key, nakama] of cases) {
      if (onNakama && nakama === null) continue;
      const headers: Record<string, string> = { "Content-Type": "application/json" };
      const authorization = typeof auth === "function" ? auth() : auth;
      if (authorization) headers.Authorization = authorization;
      const res = await fetch(service.nodes[0].url + path, { method, headers, body: body ?? undefined });
      const text = await res.text();
      const answer = (text.startsWith("{") ? JSON.parse(text) : {}) as Record<string, unknown>;
      if (!onNakama) {
        assert.deepEqual({ status: res.status, error: answer.error, message: answer.message }, { status, error: key, message: key }, label);
      } else {
        const [want, message] = nakama === "same" ? [status, key] : nakama!;
        assert.deepEqual({ status: res.status, message: answer.message }, { status: want, message }, label);
      }
    }
    if (!onNakama) assert.equal(snapshot(service), before);
    // The service still answers normally afterwards.
    assert.equal((await clientFor(service.nodes[0]).getAccount(a.session)).user!.id, a.id);
  });
});
