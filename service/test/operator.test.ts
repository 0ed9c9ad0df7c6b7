// nakama-stack: own — it makes a map official for a while, which the matchmaker would seat groups on.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, describe, test } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import {
  clientFor,
  byHost,
  HTTP_KEY,
  importMap,
  keyOf,
  onNakama,
  operatorRpc,
  refusal,
  register,
  signedIn,
  snapshot,
  startTestService,
  uploadMap,
  type Player,
  type Received,
} from "./helpers.js";
import { makeMap, sha256 } from "./mapmaker.js";

const OPERATOR_RPCS = ["admin.map.publish", "admin.map.import", "admin.maps", "admin.announcement", "admin.reset_requests"];
const SYSTEM_USER = "00000000-0000-0000-0000-000000000000";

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

  test("operator calls refuse callers without the key and signed-in players", async () => {
    const body = JSON.stringify({ sha256: "0f".repeat(32), state: "official" });
    const post = (id: string, query: string) =>
      raw(`${url}/v2/rpc/${id}${query}`, { method: "POST", headers: { "Content-Type": "application/json" }, body });
    for (const id of OPERATOR_RPCS) {
      const cases: [string, string, number, string][] = [
        ["no key", "?unwrap", 401, byHost("unauthorized", "Auth token or HTTP key required")],
        ["a wrong key", "?http_key=not-the-key&unwrap", 401, "HTTP key invalid"],
      ];
      for (const [name, query, status, message] of cases) {
        const answer = await post(id, query);
        assert.deepEqual([answer.status, JSON.parse(answer.text).message], [status, message], `${id}: ${name}`);
      }
      const { status, body: refused } = await refusal(client.rpc(player.session, id, { sha256: "0f".repeat(32), state: "official" }));
      assert.deepEqual([status, refused.message], [403, "forbidden"], `${id}: a player`);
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

// A map of about `bytes` bytes: a section the header reader skips fills it up.
function bigMap(name: string, bytes: number): Buffer {
  const line = "x".repeat(99);
  const lines = Array.from({ length: Math.ceil(bytes / 101) }, (_v, i) => `${i}=${line}`);
  return makeMap({ name, gameModes: "standard", waypoints: { 0: 10010, 1: 20020, 2: 30030, 3: 40040 }, extra: "[Filler]\r\n" + lines.join("\r\n") });
}

describe("importing maps", () => {
  let service: Service;
  let client: Client;
  let uploader: Player;
  let other: Player;
  before(async () => {
    service = await startTestService();
    ({ client, players: [uploader, other] } = await signedIn(service, 2));
  });
  after(() => service.close());

  const library = async (scope: string, search: string): Promise<Received[]> =>
    ((await client.rpc(other.session, "map.library", { scope, search })).payload as Received).maps;

  test("keeps a file under the system user and publishes it in one call, in parts when it is large", async () => {
    const node = service.nodes[0];
    const tag = randomUUID().slice(0, 8);
    const small = makeMap({ name: `Imp ${tag} small`, gameModes: "standard,duel" });
    const large = bigMap(`Imp ${tag} large`, 2_500_000);
    const unnamed = makeMap({ waypoints: { 0: 1, 1: 2, 2: 3 } });
    const cases: [string, Buffer, string, string | undefined, string, [boolean, boolean]][] = [
      ["one call, public", small, "public", undefined, `Imp ${tag} small`, [false, true]],
      ["three parts, official", large, "official", undefined, `Imp ${tag} large`, [true, true]],
      ["one call, private, named by the operator", unnamed, "private", `Imp ${tag} named.map`, `Imp ${tag} named`, [false, false]],
    ];
    for (const [name, bytes, state, fileName, mapName, [official, inLibrary]] of cases) {
      const done = await importMap(node, bytes, state, fileName);
      assert.deepEqual(
        [done.status, done.received, done.map.sha256, done.map.name, done.map.state, done.map.uploader_id, done.map.byte_length],
        ["ready", bytes.length, sha256(bytes), mapName, state, SYSTEM_USER, bytes.length],
        name,
      );
      const shelf = await library(official ? "official" : "all", mapName);
      assert.equal(shelf.some((m: Received) => m.sha256 === sha256(bytes)), inLibrary, `${name}: another player's library`);
    }
    // The stored file is the imported one, part boundaries and all.
    const parts: Buffer[] = [];
    for (let offset = 0; ; ) {
      const r = (await client.rpc(other.session, "map.download", { sha256: sha256(large), offset, length: 1048576 })).payload as Received;
      parts.push(Buffer.from(r.data, "base64url"));
      offset += parts[parts.length - 1].length;
      if (r.complete) break;
    }
    assert.ok(Buffer.concat(parts).equals(large));

    // A part answers how far the file has come; starting again at 0 drops what came before.
    const first = large.subarray(0, 1048576).toString("base64url");
    const again = makeMap({ name: `Imp ${tag} again`, extra: "[Filler]\r\n" + "y".repeat(1_200_000) });
    const partOf = (offset: number, data: string) =>
      operatorRpc(node, "admin.map.import", { state: "public", sha256: sha256(again), byte_length: again.length, offset, data });
    assert.deepEqual(await partOf(0, again.subarray(0, 1048576).toString("base64url")), { status: "uploading", received: 1048576 });
    assert.equal(await keyOf(partOf(5, first)), "map_offset");
    assert.deepEqual(await partOf(0, again.subarray(0, 1048576).toString("base64url")), { status: "uploading", received: 1048576 });
    const last = await partOf(1048576, again.subarray(1048576).toString("base64url"));
    assert.deepEqual([last.status, last.map.state, last.map.sha256], ["ready", "public", sha256(again)]);
  });

  test("publishes a file a player uploaded before, keeping its uploader", async () => {
    const bytes = makeMap({ name: `Known ${randomUUID()}` });
    const up = await uploadMap(client, uploader.session, bytes);
    const done = await importMap(service.nodes[0], bytes, "public");
    assert.deepEqual(
      [done.status, done.map.sha256, done.map.state, done.map.uploader_id, done.map.uploader],
      ["ready", up.map.sha256, "public", uploader.id, uploader.name],
    );
    assert.ok((await library("player", up.map.name)).some((m: Received) => m.sha256 === up.map.sha256));
  });

  test("refuses a bad file with the upload's key and keeps nothing of it", async () => {
    const node = service.nodes[0];
    const good = makeMap({ name: `Bad ${randomUUID()}` });
    const oneStart = makeMap({ name: "Lonely", waypoints: { 0: 10010 } });
    const binary = Buffer.concat([good.subarray(0, 20), Buffer.from([0, 1, 2, 0]), good.subarray(20)]);
    const whole = (bytes: Buffer, extra: object = {}) => ({ state: "public", data: bytes.toString("base64url"), ...extra });
    const parted = (bytes: Buffer, extra: object = {}) => ({
      state: "public",
      sha256: sha256(bytes),
      byte_length: bytes.length,
      offset: 0,
      data: bytes.toString("base64url"),
      ...extra,
    });
    const cases: [string, object, string][] = [
      ["no map at all", whole(Buffer.from("hello, operator\n")), "invalid_map"],
      ["a map with one start", whole(oneStart), "invalid_map"],
      ["control bytes", whole(binary), "invalid_map"],
      ["another file's digest", parted(good, { sha256: sha256(oneStart) }), "map_digest"],
      ["larger than a map may be", parted(good, { byte_length: 8 * 1048576 + 1 }), "map_too_large"],
      ["longer than said", parted(good, { byte_length: good.length - 1 }), "map_too_large"],
      ["no base64url", whole(good, { data: "not base64url!" }), "invalid_map_chunk"],
      ["a part over 1 MiB", whole(good, { data: "A".repeat(1398103) }), "invalid_map_chunk"],
      ["a later part of no import", parted(good, { offset: 10 }), "invalid_map_chunk"],
      ["an unknown state", whole(good, { state: "secret" }), "invalid_request"],
      ["an unknown field", whole(good, { owner: "me" }), "invalid_request"],
      ["a part without its offset", parted(good, { offset: undefined }), "invalid_request"],
      ["a name with a NUL", whole(good, { name: "a\u0000b" }), "invalid_request"],
    ];
    const before = (await operatorRpc(node, "admin.maps", { limit: 100 })).total;
    const stored = onNakama ? "" : snapshot(service);
    for (const [name, body, key] of cases) assert.equal(await keyOf(operatorRpc(node, "admin.map.import", body)), key, name);

    // A file refused at its second part leaves nothing either.
    const big = bigMap(`Bad ${randomUUID()}`, 1_300_000);
    const spoiled = Buffer.from(big);
    spoiled[1048576 + 10] = 0;
    const part = (offset: number, to: number) => parted(spoiled, { sha256: sha256(spoiled), offset, data: spoiled.subarray(offset, to).toString("base64url") });
    assert.equal((await operatorRpc(node, "admin.map.import", part(0, 1048576))).status, "uploading");
    assert.equal(await keyOf(operatorRpc(node, "admin.map.import", part(1048576, spoiled.length))), "invalid_map");
    assert.equal(await keyOf(operatorRpc(node, "admin.map.import", part(1048576, spoiled.length))), "invalid_map_chunk");

    const after = await operatorRpc(node, "admin.maps", { limit: 100 });
    assert.equal(after.total, before);
    // On the Node host its tables show it too: not an upload state, not a part, not a record.
    if (!onNakama) assert.equal(snapshot(service), stored);
    for (const bytes of [good, oneStart, binary, spoiled]) {
      assert.equal(await keyOf(client.rpc(other.session, "map.get", { sha256: sha256(bytes) })), "not_found");
    }
    // Nothing stands in the way of the good file afterwards.
    assert.equal((await importMap(node, good, "public")).map.state, "public");
  });
});

describe("the operator's list of maps", () => {
  let service: Service;
  let client: Client;
  let uploader: Player;
  before(async () => {
    service = await startTestService();
    ({ client, players: [uploader] } = await signedIn(service, 1));
  });
  after(() => service.close());

  test("pages every map, newest first, with its state, uploader and plays, by state and search", async () => {
    const node = service.nodes[0];
    const tag = `Rev${randomUUID().slice(0, 8)}`;
    const states = ["private", "public", "official", "private", "public"];
    const shas: string[] = [];
    for (let i = 0; i < states.length; i++) {
      const done = await uploadMap(client, uploader.session, makeMap({ name: `${tag} ${i}` }));
      shas.push(done.map.sha256);
      if (states[i] !== "private") await operatorRpc(node, "admin.map.publish", { sha256: done.map.sha256, state: states[i] });
    }
    const imported = await importMap(node, makeMap({ name: `${tag} operator's` }), "private");

    const whole = await operatorRpc(node, "admin.maps", { search: tag, limit: 100 });
    assert.equal(whole.total, 6);
    const byAge = [...whole.maps].sort((a: Received, b: Received) => Date.parse(b.created_at) - Date.parse(a.created_at));
    assert.deepEqual(whole.maps.map((m: Received) => m.created_at), byAge.map((m: Received) => m.created_at), "newest first");
    const row = whole.maps.find((m: Received) => m.sha256 === shas[2]);
    assert.deepEqual(
      [row.name, row.players, row.state, row.uploader_id, row.uploader, row.plays, typeof row.created_at],
      [`${tag} 2`, 2, "official", uploader.id, uploader.name, 0, "string"],
    );
    assert.ok(!Number.isNaN(Date.parse(row.created_at)));
    const own = whole.maps.find((m: Received) => m.sha256 === imported.map.sha256);
    assert.deepEqual([own.state, own.uploader_id], ["private", SYSTEM_USER]);

    // Pages of two make up the whole list, in its order.
    const paged: Received[] = [];
    for (let offset = 0; offset < 8; offset += 2) {
      const page = await operatorRpc(node, "admin.maps", { search: tag, offset, limit: 2 });
      assert.equal(page.total, 6);
      paged.push(...page.maps);
    }
    assert.deepEqual(paged.map((m) => m.sha256), whole.maps.map((m: Received) => m.sha256));

    const filters: [object, string[]][] = [
      [{ state: "private" }, [shas[0], shas[3], imported.map.sha256]],
      [{ state: "public" }, [shas[1], shas[4]]],
      [{ state: "official" }, [shas[2]]],
      [{ state: "" }, [...shas, imported.map.sha256]],
    ];
    for (const [filter, want] of filters) {
      const got = await operatorRpc(node, "admin.maps", { search: tag, ...filter });
      assert.deepEqual(got.maps.map((m: Received) => m.sha256).sort(), [...want].sort(), JSON.stringify(filter));
    }
    // The search also reads the uploader's name.
    const byUploader = await operatorRpc(node, "admin.maps", { search: uploader.name });
    assert.deepEqual(byUploader.maps.map((m: Received) => m.sha256).sort(), [...shas].sort());

    const refused: object[] = [{ state: "secret" }, { limit: 0 }, { limit: 101 }, { offset: -1 }, { search: 5 }, { sort: "name" }];
    for (const body of refused) assert.equal(await keyOf(operatorRpc(node, "admin.maps", body)), "invalid_request", JSON.stringify(body));
  });
});

describe("the announcement", () => {
  const fromSettings = { text: "Set in the settings file", level: "info", updated_at: 7 };
  let service: Service;
  before(async () => {
    service = await startTestService({ announcement: fromSettings });
  });
  after(() => service.close());

  const shown = async (): Promise<Received> => JSON.parse((await raw(service.nodes[0].url + "/kest/stats")).text).announcement;

  test("is the operator's once set, over the settings' one, until cleared", async () => {
    const node = service.nodes[0];
    // The Nakama stack under test has no announcement of its own.
    assert.deepEqual(await shown(), byHost(fromSettings, null));

    const set = await operatorRpc(node, "admin.announcement", { text_en: " Maintenance at 22:00 ", text_zh: "22:00 维护", level: "warn" });
    const first = await shown();
    assert.deepEqual(set.announcement, first);
    assert.deepEqual(
      [first.text, first.text_en, first.text_zh, first.level, typeof first.updated_at],
      ["22:00 维护", "Maintenance at 22:00", "22:00 维护", "warn", "number"],
    );

    // Every change comes with a later updated_at, so that a closed bar shows the new text.
    await operatorRpc(node, "admin.announcement", { text_en: "Back up", text_zh: "" });
    const second = await shown();
    assert.deepEqual([second.text, second.text_zh, second.level], ["Back up", "", "info"]);
    assert.ok(second.updated_at > first.updated_at);

    const refused: object[] = [
      { text_en: "only one language given" },
      { text_en: "a", text_zh: "b", level: "loud" },
      { text_en: "a\u0000b", text_zh: "" },
      { text_en: "x".repeat(501), text_zh: "" },
      { text_en: "a", text_zh: "b", pinned: true },
      { text_en: 1, text_zh: "" },
    ];
    for (const body of refused) assert.equal(await keyOf(operatorRpc(node, "admin.announcement", body)), "invalid_request", JSON.stringify(body));
    assert.deepEqual(await shown(), second, "a refused change keeps the announcement");

    assert.deepEqual(await operatorRpc(node, "admin.announcement", { text_en: "", text_zh: " " }), { announcement: null });
    assert.equal(await shown(), null, "cleared, the settings' one stays hidden too");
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
