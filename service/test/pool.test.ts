// nakama-stack: own — it counts the official maps of a fresh service, and restarts the service.
// nakama-env: KEST_STARTER_POOL=1
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import vm from "node:vm";
import type { Client } from "@heroiclabs/nakama-js";
import { PNG } from "pngjs";
import { nkBytes } from "../src/host/nkbytes.js";
import { MODULE_FILE } from "../src/host/moduleload.js";
import type { Service } from "../src/host/service.js";
import { clientFor, fetchJson, Inbox, onNakama, operatorRpc, signedIn, startTestService, uploadMap, type Player, type Received } from "./helpers.js";

const BUILD = "kest-pool-1";

// The module's own reader and writer, to read what the service hands out and to write a pool
// map's bytes as the service does.
const m: Received = vm.createContext({});
new vm.Script(readFileSync(MODULE_FILE, "utf8")).runInContext(m);
const sha256 = (b: Buffer) => createHash("sha256").update(b).digest("hex");

// The service under test, started again the way an operator restarts it: the Node host over one
// database file; on Nakama the stack scripts/test-nakama.sh started for this file, through the
// same script and settings (but the pool's).
const folder = mkdtempSync(join(tmpdir(), "kest-pool-"));
const stackScript = fileURLToPath(new URL("../../../scripts/nakama.sh", import.meta.url));
const canRestart = !onNakama || Boolean(process.env.NAKAMA_DATA && process.env.NAKAMA_PORT);
const restartable = { skip: !canRestart && "restarts the Nakama stack, which only scripts/test-nakama.sh names (NAKAMA_DATA, NAKAMA_PORT)" };
let service: Service | undefined;
let dbFiles = 0;
let dbFile = "";

async function startService(pool: boolean, fresh: boolean): Promise<Service> {
  await service?.close();
  if (onNakama) {
    if (service) {
      const given = (process.env.NAKAMA_ENV ?? "").split(/\s+/).filter((kv) => kv && !kv.startsWith("KEST_STARTER_POOL="));
      const env = { ...process.env, NAKAMA_ENV: [...given, `KEST_STARTER_POOL=${pool ? 1 : 0}`].join(" ") };
      for (const command of fresh ? ["down", "wipe", "up"] : ["down", "up"]) {
        await promisify(execFile)("bash", [stackScript, command], { env, timeout: 300_000 });
      }
    }
  } else if (fresh || !dbFile) dbFile = join(folder, `kestrel-${++dbFiles}.sqlite`);
  service = await startTestService({ db: dbFile, env: { KEST_STARTER_POOL: pool ? "1" : "0" }, matchmakerMs: 50 });
  return service;
}

after(async () => {
  await service?.close();
  rmSync(folder, { recursive: true, force: true });
});

const rpc = async (client: Client, p: Player, id: string, body: object): Promise<Received> => (await client.rpc(p.session, id, body)).payload;
const official = async (client: Client, p: Player): Promise<Received[]> => (await rpc(client, p, "map.library", { scope: "official", sort: "players" })).maps;
const rankedQueues = async (s: Service) => (await fetchJson(s.nodes[0], "/kest/config")).body.ranked_queues;

describe("the starter pool", () => {
  it("is what a fresh service holds: official maps for 2, 4, 6 and 8 players, each with its own preview as thumbnail", async () => {
    const s = await startService(true, true);
    const { client, players: [p] } = await signedIn(s, 1);
    const maps = await official(client, p);
    assert.deepEqual(
      maps.map((x) => x.players),
      [8, 6, 4, 2],
    );
    for (const map of maps) {
      assert.deepEqual(
        [map.official, map.public, map.status, map.has_thumb, map.uploader, map.mine],
        [true, true, "ready", true, "", false],
        map.name,
      );
      assert.deepEqual(map.game_modes, map.players > 2 ? ["standard", "teamgame"] : ["standard"], map.name);

      // The bytes, as the launcher downloads them, read as the record says.
      const ticket = await rpc(client, p, "map.ticket", { sha256: map.sha256 });
      const res = await fetch(s.nodes[0].url + ticket.url);
      assert.equal(res.status, 200, map.name);
      const bytes = Buffer.from(await res.arrayBuffer());
      assert.deepEqual([sha256(bytes), bytes.length], [map.sha256, map.byte_length], map.name);
      const header = m.readMapHeader(new Uint8Array(bytes), "", "");
      assert.deepEqual([header.name, header.players, header.width, header.height, header.theater], [map.name, map.players, map.width, map.height, map.theater]);

      // The thumbnail is the map's own preview, pixel for pixel.
      const pixels = Buffer.from(m.decodePreview(header.preview));
      const thumb = await fetch(`${s.nodes[0].url}/kest/maps/thumb?sha256=${map.sha256}`);
      assert.equal(thumb.status, 200, map.name);
      const png = PNG.sync.read(Buffer.from(await thumb.arrayBuffer()));
      assert.deepEqual([png.width, png.height], [header.preview.width, header.preview.height], map.name);
      const rgb = Buffer.alloc(png.width * png.height * 3);
      for (let i = 0; i < png.width * png.height; i++) png.data.copy(rgb, i * 3, i * 4, i * 4 + 3);
      assert.ok(rgb.equals(pixels), `${map.name}: the thumbnail's pixels`);
    }
  });

  it("seats ranked 1v1 pairs and 2v2 groups in rooms on its maps", async () => {
    const s = service!;
    const { client, players } = await signedIn(s, 8);
    const pool = new Map<string, number>((await official(client, players[0])).map((x) => [x.sha256, x.players]));
    const inboxes = await Promise.all(players.map((p) => Inbox.open(client, p.session)));
    try {
      for (const [queue, searching, size] of [["1v1", 4, 2], ["2v2", 8, 4]] as const) {
        const mine = inboxes.slice(0, searching);
        await Promise.all(mine.map((i) => i.socket.addMatchmaker("*", 2, 2, { queue, build: BUILD }, { rating: 1500 })));
        const found = await Promise.all(mine.map((i) => i.next("matched")));
        const rooms = new Map<string, Inbox[]>();
        found.forEach((f, n) => {
          assert.ok(f.match_id, `${queue}: a room for player ${n}`);
          rooms.set(f.match_id, [...(rooms.get(f.match_id) ?? []), mine[n]]);
        });
        assert.deepEqual(
          [...rooms.values()].map((r) => r.length),
          Array(searching / size).fill(size),
          queue,
        );
        for (const [id, [first]] of rooms) {
          await first.socket.joinMatch(id, undefined, { build: BUILD, password: "" });
          const state = await first.op(id, 100);
          assert.equal(state.mode, "ranked", queue);
          assert.ok((pool.get(state.map.sha256) ?? 0) >= size, `${queue}: ${state.map.name} is a pool map that seats ${size}`);
          await first.socket.leaveMatch(id);
        }
      }
    } finally {
      for (const i of inboxes) i.close();
    }
  });

  it("lets the page know which ranked queues a map can seat, as the operator publishes", async () => {
    const s = service!;
    const { client, players: [p] } = await signedIn(s, 1);
    const bySize = new Map<number, string>((await official(client, p)).map((x) => [x.players, x.sha256]));
    const steps: [string, [number, string][], string[]][] = [
      ["the whole pool", [], ["1v1", "2v2"]],
      // A published map that is not official seats no ranked group.
      ["only the 2-player map official", [[4, "private"], [6, "private"], [8, "public"]], ["1v1"]],
      ["none official", [[2, "private"]], []],
      ["the 4-player map official again", [[4, "official"]], ["1v1", "2v2"]],
      ["all but the 6-player map", [[2, "official"], [8, "official"]], ["1v1", "2v2"]],
    ];
    for (const [name, changes, queues] of steps) {
      for (const [size, state] of changes) await operatorRpc(s.nodes[0], "admin.map.publish", { sha256: bySize.get(size), state });
      assert.deepEqual(await rankedQueues(s), queues, name);
    }
    assert.deepEqual(
      (await official(client, p)).map((x) => x.players),
      [8, 4, 2],
    );
  });

  it("keeps an unpublished map unpublished over a restart, and stores nothing again", restartable, async () => {
    const before = service!;
    const { client, players: [p] } = await signedIn(before, 1);
    const kept = await official(client, p);
    assert.equal(kept.length, 3, "the step before left the 6-player map unpublished");
    // A restarted Node host listens on another port: a client for the service as it is now.
    const all = async (s: Service) => (await rpc(clientFor(s.nodes[0]), p, "map.library", { scope: "" })).maps;
    const everyone = await all(before);

    const s = await startService(true, false);
    assert.deepEqual(await official(clientFor(s.nodes[0]), p), kept);
    assert.deepEqual(await all(s), everyone);
    assert.deepEqual(await rankedQueues(s), ["1v1", "2v2"]);
  });

  it("leaves a map it finds stored as it is", restartable, async () => {
    // A service started without the pool holds no official map: ranked play has no room.
    let s = await startService(false, true);
    const { client, players: [p] } = await signedIn(s, 1);
    assert.deepEqual([(await official(client, p)).length, await rankedQueues(s)], [0, []]);
    // A player uploads what the writer makes of the 2-player map, byte for byte.
    const design = JSON.parse(JSON.stringify(m.STARTER_POOL[0]));
    const bytes = Buffer.from(m.writeMap(design, (b: Uint8Array) => nkBytes.base64Encode(b.slice().buffer)).text, "latin1");
    const upload = await uploadMap(client, p.session, bytes);
    assert.deepEqual([upload.status, upload.map.official, upload.map.uploader], ["ready", false, p.name]);

    // The pool arrives; the upload stays the player's, unpublished.
    s = await startService(true, false);
    const c = clientFor(s.nodes[0]);
    assert.deepEqual(
      (await official(c, p)).map((x) => x.players),
      [8, 6, 4],
    );
    const mine = await rpc(c, p, "map.get", { sha256: sha256(bytes) });
    assert.deepEqual([mine.name, mine.official, mine.public, mine.uploader, mine.mine], [design.name, false, false, p.name, true]);
    assert.deepEqual(await rankedQueues(s), ["1v1", "2v2"]);
  });
});
