// nakama-stack: own — it makes maps official, which the matchmaker would seat groups on.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { HTTP_KEY, signedIn, startTestService, type Player, type Received } from "./helpers.js";
import { makeMap, sha256 } from "./mapmaker.js";

const bin = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "bin", "kestrel-service");

interface Run {
  code: number | null;
  out: string;
  err: string;
}

// The built executable, as an operator runs it.
const run = (args: string[]): Promise<Run> =>
  new Promise((resolve, reject) => {
    const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (c: Buffer) => (out += c.toString()));
    child.stderr.on("data", (c: Buffer) => (err += c.toString()));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, out, err }));
  });

// An address where nothing listens: a port just let go.
async function closedPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A map of about `bytes` bytes: a section the header reader skips fills it up.
function bigMap(name: string, bytes: number): Buffer {
  const lines = Array.from({ length: Math.ceil(bytes / 101) }, (_v, i) => `${i}=${"x".repeat(99)}`);
  return makeMap({ name, waypoints: { 0: 1, 1: 2, 2: 3, 3: 4 }, extra: "[Filler]\r\n" + lines.join("\r\n") });
}

describe("kestrel-service maps", () => {
  const folder = mkdtempSync(join(tmpdir(), "kestrel-maps-cli-"));
  const tag = `Cli${randomUUID().slice(0, 8)}`;
  const file = (name: string, bytes?: Buffer | string) => {
    const path = join(folder, name);
    if (bytes !== undefined) writeFileSync(path, bytes);
    return path;
  };
  let service: Service;
  let url: string;
  let client: Client;
  let player: Player;
  before(async () => {
    service = await startTestService();
    url = service.nodes[0].url;
    ({ client, players: [player] } = await signedIn(service, 1));
  });
  after(async () => {
    await service.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const official = async (): Promise<string[]> =>
    ((await client.rpc(player.session, "map.library", { scope: "official", search: tag })).payload as Received).maps.map((m: Received) => m.sha256);

  test("imports, publishes and lists maps on a running service", async () => {
    const small = makeMap({ name: `${tag} duel` });
    const large = bigMap(`${tag} big`, 2_500_000);
    const second = makeMap({ name: `${tag} second` });
    const paths = { small: file("duel.map", small), large: file("big.map", large), second: file("second.map", second) };
    // A link to a map file is the file.
    symlinkSync(paths.second, join(folder, "link.map"));

    const imported = await run(["maps", "import", "--official", paths.small, paths.large, "--url", url]);
    assert.equal(imported.code, 0, imported.err);
    assert.match(imported.out, new RegExp(`${paths.small}: ${sha256(small)} official "${tag} duel" \\(2 players\\)`));
    const size = (large.length / 1048576).toFixed(1);
    assert.ok(imported.out.includes(`${paths.large}: sent 1.0 of ${size} MiB\n${paths.large}: sent 2.0 of ${size} MiB\n`), imported.out);
    assert.match(imported.out, new RegExp(`${paths.large}: ${sha256(large)} official "${tag} big" \\(4 players\\)`));
    assert.deepEqual((await official()).sort(), [sha256(small), sha256(large)].sort(), "a player sees them as official");

    // Good files are imported and bad ones named with their reason; the run fails.
    mkdirSync(join(folder, "a-folder"));
    spawnSync("mkfifo", [join(folder, "pipe.map")]);
    const huge = file("huge.map", "");
    truncateSync(huge, 8 * 1048576 + 1);
    const bad: [string, Buffer | string | undefined, RegExp][] = [
      ["text.map", "hello, operator\n", /not a map the engine plays .*\(invalid_map\)/],
      ["lonely.map", makeMap({ name: "Lonely", waypoints: { 0: 5 } }), /\(invalid_map\)/],
      ["empty.map", "", /an empty file/],
      ["a-folder", undefined, /a folder, not a map file/],
      ["pipe.map", undefined, /not a regular file/],
      ["huge.map", undefined, /8388609 bytes, larger than a map may be/],
      ["missing.map", undefined, /no such file/],
    ];
    const mixed = await run(["maps", "import", "--public", "--url", url, join(folder, "link.map"), ...bad.map(([name, bytes]) => file(name, bytes))]);
    assert.equal(mixed.code, 1);
    assert.match(mixed.out, new RegExp(`link\\.map: ${sha256(second)} public "${tag} second"`));
    for (const [name, , why] of bad) {
      const line = mixed.err.split("\n").find((l) => l.startsWith(`kestrel-service maps: ${join(folder, name)}: `));
      assert.ok(line, `a line for ${name} in ${mixed.err}`);
      assert.match(line, why, name);
    }
    assert.match(mixed.err, /7 of 8 files not imported/);

    const publish = await run(["maps", "publish", sha256(small).toUpperCase(), "--private", "--url", url]);
    assert.deepEqual([publish.code, publish.out], [0, `${sha256(small)} private "${tag} duel"\n`]);
    assert.deepEqual(await official(), [sha256(large)]);

    const list = await run(["maps", "list", "--search", tag, "--url", url]);
    assert.equal(list.code, 0, list.err);
    const rows = list.out.trim().split("\n");
    assert.match(rows[0], /^SHA256 +STATE +PLAYERS +PLAYS +CREATED +UPLOADER +NAME$/);
    const listed = rows.slice(1, -1).map((r) => r.split(/ {2,}/));
    assert.deepEqual(
      listed.map(([sha, state, players, plays, , uploader, name]) => [sha, state, players, plays, uploader, name]).sort(),
      [
        [sha256(small), "private", "2", "0", "(operator)", `${tag} duel`],
        [sha256(large), "official", "4", "0", "(operator)", `${tag} big`],
        [sha256(second), "public", "2", "0", "(operator)", `${tag} second`],
      ].sort(),
    );
    assert.equal(rows[rows.length - 1], "3 maps");
    const onlyOfficial = await run(["maps", "list", "--official", "--search", tag, "--url", url]);
    assert.deepEqual(
      onlyOfficial.out.trim().split("\n").slice(1, -1).map((r) => r.split(/ {2,}/)[0]),
      [sha256(large)],
    );
  });

  test("says what went wrong in one line and exits non-zero", async () => {
    const wrongKey = file("wrong.json", JSON.stringify({ http_key: "not-the-operator-key" }));
    const rightKey = file("right.json", JSON.stringify({ http_key: HTTP_KEY }));
    const broken = file("broken.json", "{ not json");
    const sha = "0f".repeat(32);
    const down = `http://127.0.0.1:${await closedPort()}`;
    const cases: [string, string[], number, RegExp][] = [
      ["an unknown map", ["publish", sha, "--public", "--url", url], 1, new RegExp(`no map ${sha} on the service`)],
      ["a wrong key", ["list", "--url", url, "--http-key", "not-the-key-1"], 1, /the service refused the http key \(HTTP key invalid\)/],
      ["a wrong key from the settings", ["list", "--url", url, "--config", wrongKey], 1, /refused the http key/],
      ["no service", ["list", "--url", down], 1, new RegExp(`no service answers at ${down} \\(connection refused\\)`)],
      ["no command", [], 2, /^usage: kestrel-service maps/],
      ["an unknown command", ["frobnicate"], 2, /unknown command frobnicate/],
      ["publish without a state", ["publish", sha, "--url", url], 2, /publish needs --official, --public or --private/],
      ["publish of no digest", ["publish", "abc", "--public"], 2, /publish needs one map digest/],
      ["two states", ["list", "--official", "--public"], 2, /give one of --official, --public and --private/],
      ["import of nothing", ["import", "--official", "--url", url], 2, /import needs one or more map files/],
      ["an unknown option", ["list", "--frobnicate"], 2, /unknown option --frobnicate/],
      ["an option without its value", ["list", "--url"], 2, /--url needs a value/],
      ["an address of another kind", ["list", "--url", "ftp://127.0.0.1"], 2, /--url wants an address like http:\/\/127\.0\.0\.1:7350/],
      ["a broken settings file", ["list", "--config", broken], 2, /--config: /],
    ];
    for (const [name, args, code, why] of cases) {
      const r = await run(["maps", ...args]);
      assert.equal(r.code, code, `${name}: ${r.out}${r.err}`);
      assert.match(r.err.split("\n")[0], why, name);
      if (code === 1) assert.equal(r.err.trim().split("\n").length, 1, `${name}: one line`);
    }

    const help = await run(["maps", "list", "--help"]);
    assert.equal(help.code, 0);
    assert.match(help.out, /^usage: kestrel-service maps COMMAND/);
    const keyed = await run(["maps", "list", "--url", url, "--config", rightKey, "--search", "no such map anywhere"]);
    assert.deepEqual([keyed.code, keyed.out.trim().split("\n").pop()], [0, "0 maps"]);
  });
});
