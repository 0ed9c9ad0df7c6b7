// nakama-stack: own — it makes a map official for a while, which the matchmaker would seat groups on.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import {
  clientFor,
  HTTP_KEY,
  keyOf,
  onNakama,
  operatorRpc,
  refusal,
  register,
  signedIn,
  startTestService,
  uploadMap,
  type Player,
  type Received,
} from "./helpers.js";
import { makeMap } from "./mapmaker.js";

// A request as it is, and the answer as it came: status, content type and body text.
async function raw(url: string, init: RequestInit = {}): Promise<{ status: number; type: string | null; text: string }> {
  const res = await fetch(url, init);
  return { status: res.status, type: res.headers.get("content-type"), text: await res.text() };
}

describe("RPCs with the runtime http key", () => {
  let service: Service;
  let url: string;
  let client: Client;
  let player: Player;
  before(async () => {
    service = await startTestService();
    url = service.nodes[0].url;
    ({ client, players: [player] } = await signedIn(service, 1));
  });
  after(() => service.close());

  test("answer unwrapped in the request's type, or as a JSON string in {payload}, as Nakama's gateway does", async () => {
    const config = JSON.parse((await raw(`${url}/kest/config`)).text);
    assert.equal(typeof config.min_launcher, "number");

    const unwrapped = await raw(`${url}/v2/rpc/kest.config?http_key=${HTTP_KEY}&unwrap`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
    assert.deepEqual([unwrapped.status, unwrapped.type, JSON.parse(unwrapped.text)], [200, "application/json", config]);

    // A GET has no body and no type: the answer is typed as plain text.
    const got = await raw(`${url}/v2/rpc/KEST.Config?http_key=${HTTP_KEY}&unwrap`);
    assert.deepEqual([got.status, got.type?.split(";")[0], JSON.parse(got.text)], [200, "text/plain", config]);

    const wrapped = await raw(`${url}/v2/rpc/kest.config?http_key=${HTTP_KEY}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify("{}"),
    });
    assert.equal(wrapped.status, 200);
    assert.equal(wrapped.type?.split(";")[0], "application/json");
    assert.deepEqual(JSON.parse(JSON.parse(wrapped.text).payload), config);

    // The key may also come as Basic credentials.
    const basic = await raw(`${url}/v2/rpc/kest.config?unwrap`, {
      headers: { Authorization: "Basic " + Buffer.from(HTTP_KEY + ":").toString("base64") },
    });
    assert.deepEqual([basic.status, JSON.parse(basic.text)], [200, config]);
  });

  test("refuse with Nakama's status, message and code", async () => {
    const post = (path: string, body: string, headers: Record<string, string> = {}) =>
      raw(url + path, { method: "POST", headers: { "Content-Type": "application/json", ...headers }, body });
    const wrongBasic = { Authorization: "Basic " + Buffer.from("not-the-key:").toString("base64") };
    const cases: [string, Promise<{ status: number; text: string }>, number, string, number][] = [
      ["wrong key", post("/v2/rpc/kest.config?http_key=not-the-key&unwrap", "{}"), 401, "HTTP key invalid", 16],
      ["wrong key as Basic", post("/v2/rpc/kest.config?unwrap", "{}", wrongBasic), 401, "HTTP key invalid", 16],
      ["unknown RPC", post(`/v2/rpc/kest.nothing?http_key=${HTTP_KEY}&unwrap`, "{}"), 404, "RPC function not found", 5],
      [
        "wrapped body that is no JSON string",
        post(`/v2/rpc/kest.config?http_key=${HTTP_KEY}`, "{}"),
        400,
        "json: cannot unmarshal object into Go value of type string",
        3,
      ],
      [
        "the module's refusal",
        post(`/v2/rpc/admin.map.publish?http_key=${HTTP_KEY}&unwrap`, JSON.stringify({ sha256: "x", state: "official" })),
        400,
        "invalid_request",
        3,
      ],
      [
        "the module's not-found",
        post(`/v2/rpc/admin.map.publish?http_key=${HTTP_KEY}&unwrap`, JSON.stringify({ sha256: "0f".repeat(32), state: "public" })),
        404,
        "not_found",
        5,
      ],
      // Query parameters reach the RPC: a leaderboard page that is no number.
      ["a bad query parameter", raw(`${url}/v2/rpc/kest.leaderboard?http_key=${HTTP_KEY}&unwrap&queue=1v1&season=soon`), 400, "invalid_request", 3],
      ["a query parameter twice", raw(`${url}/v2/rpc/kest.leaderboard?http_key=${HTTP_KEY}&unwrap&queue=1v1&queue=2v2`), 400, "invalid_request", 3],
    ];
    for (const [name, call, status, message, code] of cases) {
      const answer = await call;
      const body = JSON.parse(answer.text);
      assert.deepEqual([answer.status, body.message, body.code], [status, message, code], name);
    }
    const board = await raw(`${url}/v2/rpc/kest.leaderboard?http_key=${HTTP_KEY}&unwrap&queue=1v1`);
    assert.equal(board.status, 200);
    assert.ok(Array.isArray(JSON.parse(board.text).records));
  });

  test("operator calls refuse a signed-in player", async () => {
    for (const id of ["admin.map.publish", "admin.reset_requests"]) {
      const { status, body } = await refusal(client.rpc(player.session, id, { sha256: "0f".repeat(32), state: "official" }));
      assert.deepEqual([status, body.message], [403, "forbidden"], id);
    }
  });

  test("the product paths answer what their RPCs answer", async () => {
    const pairs: [string, string, string][] = [
      ["/kest/config", "kest.config", ""],
      ["/kest/nodes", "kest.nodes", ""],
      ["/nodes.json", "kest.nodes_json", ""],
      ["/kest/ready", "kest.ready", ""],
      ["/kest/leaderboard", "kest.leaderboard", "queue=2v2&offset=0"],
    ];
    for (const [path, rpc, query] of pairs) {
      const direct = await raw(`${url}${path}${query ? "?" + query : ""}`);
      const viaRpc = await raw(`${url}/v2/rpc/${rpc}?http_key=${HTTP_KEY}&unwrap${query ? "&" + query : ""}`);
      assert.deepEqual([direct.status, JSON.parse(direct.text)], [viaRpc.status, JSON.parse(viaRpc.text)], path);
    }
    assert.deepEqual(JSON.parse((await raw(url + "/kest/ready")).text), { ready: true });
    const nodes = JSON.parse((await raw(url + "/nodes.json")).text);
    assert.ok(nodes.nodes.length >= 1 && nodes.nodes.every((n: Received) => typeof n.name === "string" && /^https?:\/\//.test(n.url)));
    // Counts move with everyone else's play, so only their kinds compare.
    const stats = JSON.parse((await raw(url + "/kest/stats")).text);
    const kinds = (o: Received) => Object.fromEntries(Object.entries(o).map(([k, v]) => [k, v === null ? "null" : typeof v]));
    const viaRpc = JSON.parse((await raw(`${url}/v2/rpc/kest.stats?http_key=${HTTP_KEY}&unwrap`)).text);
    assert.deepEqual(kinds(viaRpc), kinds(stats));
    assert.deepEqual(Object.keys(stats).sort(), ["announcement", "games_24h", "in_game", "online", "registered"]);
    assert.ok(stats.registered >= 1);
  });
});

describe("publishing maps", () => {
  let service: Service;
  let client: Client;
  let uploader: Player;
  let other: Player;
  before(async () => {
    service = await startTestService();
    ({ client, players: [uploader, other] } = await signedIn(service, 2));
  });
  after(() => service.close());

  test("makes an uploaded map official, public or private again, as the operator says", async () => {
    const node = service.nodes[0];
    const done = await uploadMap(client, uploader.session, makeMap({ name: `Pub ${randomUUID()}`, gameModes: "standard,duel" }));
    const sha = done.map.sha256;
    // What another player's list shows of it, and the library's official shelf.
    const seen = async () => {
      const list = (await client.rpc(other.session, "map.list", { search: done.map.name })).payload as Received;
      const official = (await client.rpc(other.session, "map.library", { scope: "official", search: done.map.name })).payload as Received;
      return [list.maps.some((m: Received) => m.sha256 === sha), official.maps.some((m: Received) => m.sha256 === sha)];
    };
    assert.deepEqual(await seen(), [false, false], "a fresh upload is its uploader's alone");

    const steps: [string, boolean, boolean, [boolean, boolean]][] = [
      ["public", false, true, [true, false]],
      ["official", true, true, [true, true]],
      ["private", false, false, [false, false]],
    ];
    for (const [state, official, isPublic, visible] of steps) {
      const answer = await operatorRpc(node, "admin.map.publish", { sha256: sha, state });
      assert.deepEqual([answer.sha256, answer.official, answer.public, answer.players], [sha, official, isPublic, 2], state);
      assert.deepEqual(await seen(), visible, state);
    }

    const refused: [object, string][] = [
      [{ sha256: sha, state: "secret" }, "invalid_request"],
      [{ sha256: sha, state: "public", extra: 1 }, "invalid_request"],
      [{ sha256: sha }, "invalid_request"],
      [{ sha256: "0e".repeat(32), state: "official" }, "not_found"],
    ];
    for (const [body, key] of refused) assert.equal(await keyOf(operatorRpc(node, "admin.map.publish", body)), key, JSON.stringify(body));
  });
});

describe("password reset requests", () => {
  let service: Service;
  let url: string;
  before(async () => {
    service = await startTestService();
    url = service.nodes[0].url;
  });
  after(() => service.close());

  // Every recorded request, page by page.
  async function recorded(): Promise<Received[]> {
    const all: Received[] = [];
    let cursor: string | undefined;
    do {
      const page = await operatorRpc(service.nodes[0], "admin.reset_requests", cursor ? { cursor } : {});
      all.push(...page.requests);
      cursor = page.cursor;
    } while (cursor);
    return all;
  }

  test("are recorded for the operator, answered alike for known and unknown addresses, and limited per address asked for", async () => {
    const p = await register(clientFor(service.nodes[0]));
    const unknown = `nobody-${randomUUID()}@example.com`;
    // The first forwarded address counts, as Nakama reads it; the Nakama deployment's proxy puts
    // the peer's own there, whatever the caller sent.
    const from = `198.51.100.${1 + Math.floor(Math.random() * 250)}`;
    const counted = onNakama ? "127.0.0.1" : from;
    const ask = (email: string, path = `/v2/rpc/kest.reset_request?http_key=${HTTP_KEY}&unwrap`) =>
      raw(url + path, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Forwarded-For": `${from}, 10.0.0.1` },
        body: JSON.stringify({ email }),
      });
    for (const email of [p.email, `  ${unknown.toUpperCase()} `]) {
      const answer = await ask(email);
      assert.deepEqual([answer.status, JSON.parse(answer.text)], [200, {}], email);
    }
    const mine = (await recorded()).filter((r) => r.email === p.email || r.email === unknown);
    assert.deepEqual(
      mine.map((r) => [r.email, r.user_id, r.address]),
      [
        [p.email, p.id, counted],
        [unknown, "", counted],
      ],
    );
    assert.ok(mine.every((r) => typeof r.created_at === "number"));

    const bad = await ask("bad-address");
    assert.deepEqual([bad.status, JSON.parse(bad.text).message], [400, "invalid_email"]);
    const extra = await raw(url + "/kest/auth/reset_request", { method: "POST", body: JSON.stringify({ email: unknown, to: "x" }) });
    assert.deepEqual([extra.status, JSON.parse(extra.text).message], [400, "invalid_request"]);

    // Three an hour for one e-mail address: the fourth is refused.
    for (let i = 0; i < 2; i++) assert.equal((await ask(unknown)).status, 200);
    const limited = await ask(unknown);
    assert.deepEqual([limited.status, JSON.parse(limited.text).message], [429, "rate_limited"]);
  });
});
