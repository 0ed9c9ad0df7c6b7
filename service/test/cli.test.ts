import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const bin = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "bin", "kestrel-service");

interface Started {
  child: ChildProcess;
  urls: Record<string, string>;
  output: () => string;
}

const children = new Set<ChildProcess>();

// Starts the executable and waits until it has printed every node's address.
function start(args: string[], env: Record<string, string> = {}, nodes = 1): Promise<Started> {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  child.on("exit", () => children.delete(child));
  let out = "";
  return new Promise((resolve, reject) => {
    const urls: Record<string, string> = {};
    const onData = (chunk: Buffer) => {
      out += chunk.toString();
      for (const m of out.matchAll(/node (\S+) listening on (http:\/\/\S+)/g)) urls[m[1]] = m[2];
      if (Object.keys(urls).length === nodes) resolve({ child, urls, output: () => out });
    };
    child.stdout!.on("data", onData);
    child.stderr!.on("data", (c: Buffer) => (out += c.toString()));
    child.on("exit", (code) => reject(new Error(`exited with ${code}: ${out}`)));
  });
}

const stop = (child: ChildProcess): Promise<number | null> =>
  new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });

const run = (args: string[]): Promise<{ code: number | null; out: string }> =>
  new Promise((resolve) => {
    const child = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (c: Buffer) => (out += c.toString()));
    child.stderr.on("data", (c: Buffer) => (out += c.toString()));
    child.on("exit", (code) => resolve({ code, out }));
  });

describe("the kestrel-service executable", () => {
  const folder = mkdtempSync(join(tmpdir(), "kestrel-cli-"));
  after(() => {
    for (const child of children) child.kill("SIGKILL"); // left over by a failed test
    rmSync(folder, { recursive: true, force: true });
  });

  test("starts linked nodes from one command, serves them and stops cleanly on SIGTERM", async () => {
    const s = await start(["--memory", "--linked", "--node", "alpha=0", "--node", "beta=0"], {}, 2);
    const nodes = await (await fetch(s.urls.alpha + "/nodes.json")).json();
    assert.deepEqual(nodes, {
      nodes: [
        { name: "alpha", url: s.urls.alpha },
        { name: "beta", url: s.urls.beta },
      ],
    });
    const config = await (await fetch(s.urls.beta + "/kest/config")).json();
    assert.equal(config.linked, true);
    // A fresh service holds the starter pool: ranked play has its maps from the start.
    assert.deepEqual(config.ranked_queues, ["1v1", "2v2"]);
    assert.equal(await stop(s.child), 0);
    assert.match(s.output(), /SIGTERM, stopping/);
  });

  test("keeps its database in the user's data folder by default", async () => {
    const s = await start(["--node", "local=0"], { XDG_DATA_HOME: folder });
    assert.match(s.output(), new RegExp(`data ${folder}/kestrel-service/kestrel.sqlite`));
    assert.equal(await stop(s.child), 0);
    assert.ok(existsSync(join(folder, "kestrel-service", "kestrel.sqlite")));
  });

  test("takes the server key, configuration and nodes document from a settings file", async () => {
    const file = join(folder, "settings.json");
    writeFileSync(
      file,
      JSON.stringify({
        server_key: "lan-evening-01",
        http_key: "lan-operator-key",
        token_secret: "a-secret-of-enough-length",
        config: { ranked_node: "home", guest_enabled: false },
        env: { KEST_STARTER_POOL: "0" },
        nodes: [{ name: "home", url: "http://192.168.1.20:7350", label: { en: "Home" } }],
      }),
    );
    const s = await start(["--memory", "--config", file, "--node", "home=0"]);
    const url = s.urls.home;
    assert.deepEqual(await (await fetch(url + "/nodes.json")).json(), {
      nodes: [{ name: "home", url: "http://192.168.1.20:7350", label: { en: "Home" } }],
    });
    const auth = (key: string) =>
      fetch(url + "/v2/account/authenticate/email?create=true&username=host", {
        method: "POST",
        headers: { Authorization: "Basic " + Buffer.from(key + ":").toString("base64") },
        body: JSON.stringify({ email: "host@example.com", password: "password1" }),
      });
    assert.equal((await auth("kestrel-dev-01")).status, 401);
    assert.equal((await auth("lan-evening-01")).status, 200);
    const operator = (key: string) => fetch(`${url}/v2/rpc/kest.ready?http_key=${key}&unwrap`).then((r) => r.status);
    assert.deepEqual([await operator("kestrel-http-dev-01"), await operator("lan-operator-key")], [401, 200]);
    // The operator left the starter pool out: no official map seats a ranked group.
    assert.deepEqual((await (await fetch(url + "/kest/config")).json()).ranked_queues, []);
    assert.equal(await stop(s.child), 0);
  });

  test("opens operator calls with the public development key only on a loopback address", async () => {
    const s = await start(["--memory", "--host", "0.0.0.0", "--node", "open=0"]);
    const res = await fetch(`${s.urls.open}/v2/rpc/kest.ready?http_key=kestrel-http-dev-01&unwrap`);
    assert.deepEqual([res.status, (await res.json()).message], [401, "HTTP key invalid"]);
    assert.match(s.output(), /operator calls are off/);
    assert.equal(await stop(s.child), 0);
  });

  test("refuses bad arguments and settings with a message", async () => {
    const badKey = join(folder, "bad.json");
    writeFileSync(badKey, JSON.stringify({ server_key: "short" }));
    const badHttpKey = join(folder, "bad-http.json");
    writeFileSync(badHttpKey, JSON.stringify({ http_key: "has a space" }));
    for (const args of [["--node", "Bad Name=1"], ["--frobnicate"], ["--config", badKey], ["--config", badHttpKey]]) {
      const { code, out } = await run(args);
      assert.equal(code, 2, args.join(" "));
      assert.match(out, /kestrel-service: .+\nusage:/);
    }
  });
});
