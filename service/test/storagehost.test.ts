// The Node host's storage keeps Nakama's rules (core_storage.go, api_storage.go): permissions,
// versions and hooks, through nakama-js and through the runtime's `nk` calls, with modules of
// the test's own. Nakama itself needs no such test, hence Node host only.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, describe, it } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { nodeOnly, refusal, signedIn, startTestService, type Player, type Received } from "./helpers.js";

const SYSTEM_USER = "00000000-0000-0000-0000-000000000000";
const md5 = (text: string) => createHash("md5").update(text).digest("hex");
const NO_HOOKS = "function InitModule() {}";

describe("the Node host's storage", nodeOnly("its own storage rules, under modules of the test's own"), () => {
  let service: Service;
  let client: Client;
  let a: Player;
  let b: Player;
  let nk: Received;
  before(async () => {
    service = await startTestService();
    ({ client, players: [a, b] } = await signedIn(service, 2));
    nk = service.groups[0].runtime!.nk("local");
  });
  after(() => service.close());
  const load = (code: string) => service.groups[0].runtime!.load(code);
  const write = (p: Player, objects: Received[]) => client.writeStorageObjects(p.session, objects);
  const read = async (p: Player, ids: Received[]) => (await client.readStorageObjects(p.session, { object_ids: ids })).objects;
  const status = async (call: Promise<unknown>) => (await refusal(call)).status;

  it("writes a client's objects over versions as Nakama does, each batch whole or not at all", async () => {
    load(NO_HOOKS);
    const value = { n: 1 };
    const [ack] = (await write(a, [{ collection: "notes", key: "v", value }])).acks!;
    assert.equal(ack.version, md5(JSON.stringify(value)));
    assert.equal(ack.user_id, a.id);
    const again = (await write(a, [{ collection: "notes", key: "v", value }])).acks![0];
    assert.equal(again.version, ack.version, "the same value keeps its version");

    const cases: [string, Received, number][] = [
      ["a version that is not the object's", { version: md5("other") }, 400],
      ["only-if-absent over an object", { version: "*" }, 400],
      ["the object's version", { version: ack.version }, 200],
    ];
    for (const [name, extra, expected] of cases) {
      const call = write(a, [{ collection: "notes", key: "v", value: { n: 2, name }, ...extra }]);
      assert.equal(expected === 200 ? (await call, 200) : await status(call), expected, name);
    }
    // The second object's stale version refuses the first object's write too.
    const held = (await read(a, [{ collection: "notes", key: "v", user_id: a.id }]))[0];
    assert.equal(await status(write(a, [{ collection: "notes", key: "w", value: { n: 9 } }, { collection: "notes", key: "v", value: { n: 9 }, version: ack.version }])), 400);
    assert.deepEqual(await read(a, [{ collection: "notes", key: "w", user_id: a.id }]), []);
    assert.equal((await read(a, [{ collection: "notes", key: "v", user_id: a.id }]))[0].version, held.version);
    assert.equal((await write(a, [{ collection: "notes", key: "w", value: { n: 1 }, version: "*" }])).acks!.length, 1);
  });

  it("lets each client read, list, change and delete only what the permissions allow", async () => {
    load(NO_HOOKS);
    await write(a, [
      { collection: "perm", key: "k0", value: { p: 0 }, permission_read: 0 },
      { collection: "perm", key: "k1", value: { p: 1 }, permission_read: 1 },
      { collection: "perm", key: "k2", value: { p: 2 }, permission_read: 2 },
    ]);
    const keys = ["k0", "k1", "k2"].map((key) => ({ collection: "perm", key, user_id: a.id }));
    assert.deepEqual((await read(a, keys)).map((o: Received) => o.key), ["k1", "k2"]);
    assert.deepEqual((await read(b, keys)).map((o: Received) => o.key), ["k2"]);
    const keysOf = (l: Received) => l.objects.map((o: Received) => o.key);
    assert.deepEqual(keysOf(await client.listStorageObjects(a.session, "perm", a.id, 10)), ["k1", "k2"]);
    assert.deepEqual(keysOf(await client.listStorageObjects(b.session, "perm", a.id, 10)), ["k2"]);
    assert.deepEqual(keysOf(await client.listStorageObjects(b.session, "perm", undefined, 10)), ["k2"]);

    // Objects the runtime made unwritable stay so for their owner, and nobody deletes another's.
    nk.storageWrite([{ collection: "perm", key: "locked", userId: a.id, value: { x: 1 }, permissionRead: 1, permissionWrite: 0 }]);
    assert.equal(await status(write(a, [{ collection: "perm", key: "locked", value: { x: 2 } }])), 400);
    assert.equal(await status(client.deleteStorageObjects(a.session, { object_ids: [{ collection: "perm", key: "locked" }] })), 400);
    assert.deepEqual((await read(a, [{ collection: "perm", key: "locked", user_id: a.id }]))[0].value, { x: 1 });
    assert.equal(await status(client.deleteStorageObjects(b.session, { object_ids: [{ collection: "perm", key: "k1" }] })), 400);
    assert.equal(await status(client.deleteStorageObjects(a.session, { object_ids: [{ collection: "perm", key: "k1", version: md5("x") }] })), 400);
    await client.deleteStorageObjects(a.session, { object_ids: [{ collection: "perm", key: "k1" }] });
    // Nakama's order: by read permission, then key.
    assert.deepEqual(keysOf(await client.listStorageObjects(a.session, "perm", a.id, 10)), ["locked", "k2"]);
  });

  it("pages a listing with its cursor, one object when no limit is given", async () => {
    load(NO_HOOKS);
    await write(a, ["p1", "p2", "p3"].map((key) => ({ collection: "paged", key, value: { key }, permission_read: 2 })));
    const seen: string[] = [];
    let cursor: string | undefined;
    do {
      const page = await client.listStorageObjects(b.session, "paged", a.id, undefined, cursor);
      assert.ok(page.objects.length <= 1);
      seen.push(...page.objects.map((o: Received) => o.key));
      cursor = page.cursor;
    } while (cursor);
    assert.deepEqual(seen, ["p1", "p2", "p3"]);
    assert.equal(await status(client.listStorageObjects(a.session, "paged", a.id, 10, "bm90IGEgY3Vyc29y")), 400);
  });

  it("refuses malformed and oversized requests", async () => {
    load(NO_HOOKS);
    const put = (body: unknown) =>
      fetch(service.nodes[0].url + "/v2/storage", {
        method: "PUT",
        headers: { Authorization: "Bearer " + a.session.token, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }).then(async (r) => (await r.text(), r.status));
    const one = (o: object) => ({ objects: [{ collection: "c", key: "k", value: "{}", ...o }] });
    const cases: [string, unknown][] = [
      ["an array value", one({ value: "[1]" })],
      ["a value that is not JSON", one({ value: "{" })],
      ["a NUL in the value", one({ value: JSON.stringify({ t: "a\u0000b" }) })],
      ["a lone surrogate in the value", one({ value: '{"t":"\\ud800"}' })],
      ["no collection", one({ collection: "" })],
      ["a collection of 129 characters", one({ collection: "c".repeat(129) })],
      ["a read permission of 3", one({ permission_read: 3 })],
      ["a write permission of 2", one({ permission_write: 2 })],
      ["101 objects", { objects: Array.from({ length: 101 }, (_v, i) => ({ collection: "c", key: "k" + i, value: "{}" })) }],
    ];
    for (const [name, body] of cases) assert.equal(await put(body), 400, name);
    // Deeper than a recursive walk could go: read without recursion.
    assert.equal(await put(one({ value: '{"deep":' + "[".repeat(100_000) + "]".repeat(100_000) + "}" })), 200, "deep nesting");
  });

  it("runs the module's before-hooks, which may change a request, refuse it or answer nothing", async () => {
    load(`function InitModule(ctx, logger, nk, init) {
      init.registerBeforeWriteStorageObjects(beforeWrite);
      init.registerBeforeDeleteStorageObjects(beforeDelete);
    }
    function beforeWrite(ctx, logger, nk, data) {
      if (data.objects[0].collection === "quiet") return null;
      if (data.objects[0].collection === "closed") throw { message: "forbidden", code: 7 };
      data.objects.forEach(function (o) { o.permissionRead = 2; o.value = JSON.stringify({ by: ctx.userId }); });
      return data;
    }
    function beforeDelete(ctx, logger, nk, data) {
      if (data.objectIds[0].key === "keep") throw { message: "forbidden", code: 7 };
      return data;
    }`);
    await write(a, [{ collection: "hooked", key: "keep", value: { mine: true }, permission_read: 1 }]);
    const [seen] = await read(b, [{ collection: "hooked", key: "keep", user_id: a.id }]);
    assert.deepEqual(seen.value, { by: a.id });
    const refused = await refusal(write(a, [{ collection: "closed", key: "k", value: {} }]));
    assert.deepEqual([refused.status, refused.body.error], [403, "forbidden"]);
    assert.equal(await status(write(a, [{ collection: "quiet", key: "k", value: {} }])), 404);
    assert.equal(await status(client.deleteStorageObjects(a.session, { object_ids: [{ collection: "hooked", key: "keep" }] })), 403);
    assert.equal((await read(a, [{ collection: "hooked", key: "keep", user_id: a.id }])).length, 1);
  });

  it("fails the runtime's writes and deletes over a stale version with Nakama's texts, changing nothing", () => {
    const put = (version?: string, key = "r") =>
      nk.storageWrite([
        { collection: "rt", key: "other", userId: SYSTEM_USER, value: { n: Math.random() } },
        { collection: "rt", key, userId: SYSTEM_USER, value: { n: 1 }, ...(version ? { version } : {}) },
      ]);
    const [, ack] = put("*");
    const before = JSON.stringify(nk.storageRead([{ collection: "rt", key: "other", userId: SYSTEM_USER }]));
    const rejected = { message: "failed to write storage objects: Storage write rejected - version check failed." };
    assert.throws(() => put("*"), rejected);
    assert.throws(() => put(md5("stale")), rejected);
    assert.throws(() => put(md5("stale"), "missing"), rejected);
    assert.equal(JSON.stringify(nk.storageRead([{ collection: "rt", key: "other", userId: SYSTEM_USER }])), before);
    assert.equal(put(ack.version)[1].version, ack.version, "the same value again");
    assert.throws(() => nk.storageDelete([{ collection: "rt", key: "r", userId: SYSTEM_USER, version: md5("stale") }]), {
      message: "failed to remove storage: Storage delete rejected - not found, version check failed, or permission denied.",
    });
    nk.storageDelete([{ collection: "rt", key: "absent", userId: SYSTEM_USER }]);
    nk.storageDelete([{ collection: "rt", key: "r", userId: SYSTEM_USER, version: ack.version }]);
    assert.deepEqual(nk.storageRead([{ collection: "rt", key: "r", userId: SYSTEM_USER }]), []);
    assert.throws(() => nk.storageRead([{ collection: "rt", key: "r", userId: "" }]), TypeError);
    assert.throws(() => nk.storageWrite([{ collection: "rt", key: "r", value: [] }]), TypeError);
  });
});
