import { randomBytes } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { registerApi } from "./api.js";
import { Group } from "./context.js";
import { openDatabase, type DB } from "./db.js";
import { Hub } from "./hub.js";
import { requestListener, Router, type NodeInfo } from "./http.js";
import { moduleEnv, registerKest } from "./kest.js";
import { registerRpcHttp } from "./rpchttp.js";
import { moveBlobsToFiles } from "./blobs.js";
import { BlobFiles } from "./blobfiles.js";
import { registerMapFiles } from "./mapfiles.js";
import { attachRealtime } from "./realtime.js";
import { setPasswordCost } from "./passwords.js";
import { registerMatchApi } from "./matchapi.js";
import { Runtime } from "./runtime.js";
import { registerStorageApi } from "./storageapi.js";
import "./matchops.js";
import { Matchmaker } from "./matchmaker.js";
import { DEFAULT_HTTP_KEY, defaultOptions, type ServiceOptions } from "./settings.js";
import { Store } from "./store.js";
import { TokenKeys } from "./tokens.js";

export interface RunningNode extends NodeInfo {
  group: Group;
}

export interface Service {
  nodes: RunningNode[];
  groups: Group[];
  node(name: string): RunningNode;
  close(): Promise<void>;
}

// With several unlinked nodes on one file, each node after the first gets its own file beside it.
function databaseFor(options: ServiceOptions, index: number, name: string): string | null {
  if (options.db === null || options.linked || index === 0) return options.db;
  const ext = extname(options.db);
  return options.db.slice(0, options.db.length - ext.length) + "-" + name + ext;
}

// The blob files beside the database file (kestrel.sqlite: kestrel-blobs/); a folder of their
// own, removed at close, for a database in memory.
const temporaryFolders = new Set<string>();
function blobFolder(file: string | null): string {
  if (file === null) {
    const dir = mkdtempSync(join(tmpdir(), "kest-blobs-"));
    temporaryFolders.add(dir);
    return dir;
  }
  return file.slice(0, file.length - extname(file).length) + "-blobs";
}

function openGroup(options: ServiceOptions, file: string | null, nodeNames: string[]): { group: Group; db: DB } {
  const db = openDatabase(file);
  const store = new Store(db);
  store.prune();
  // No built-in token secret: one from the settings, else one made once and kept.
  let secret = options.tokenSecret ?? store.setting("token_secret");
  if (!secret) {
    secret = randomBytes(32).toString("base64url");
    store.setSetting("token_secret", secret);
  }
  const group = new Group(options, store, new Hub(store, options.limits), new TokenKeys(secret), nodeNames);
  // The module keeps its bytes in files through the "blob:" gateway; those earlier versions kept
  // in SQLite move there first.
  group.blobs = new BlobFiles(blobFolder(file));
  group.blobs.dropUnfinished();
  const moved = moveBlobsToFiles(db, group.blobs, options.log);
  if (moved) options.log(`info: moved ${moved} blobs into ${group.blobs.dir}`);
  const runtime = new Runtime(group, { KEST_BLOB_URL: "blob:", ...options.env });
  runtime.load();
  group.runtime = runtime;
  group.matchmaker = new Matchmaker(group, options.matchmakerMs);
  return { group, db };
}

const listen = (server: Server, port: number, host: string): Promise<number> =>
  new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      server.off("error", reject);
      resolve((server.address() as AddressInfo).port);
    });
  });

export async function startService(given: Partial<ServiceOptions> = {}): Promise<Service> {
  const options: ServiceOptions = { ...defaultOptions(), ...given };
  const names = options.nodes.map((n) => n.name);
  setPasswordCost(options.passwordCost);
  if (new Set(names).size !== names.length) throw new Error("node names must be unique");
  // The development key is public: it opens operator calls only to this machine.
  if (options.httpKey === DEFAULT_HTTP_KEY && !/^(127\.\d+\.\d+\.\d+|::1|localhost)$/.test(options.host)) {
    options.httpKey = "";
    options.log("kestrel-service: operator calls are off on a public address until the settings give an http_key");
  }

  const router = new Router();
  registerApi(router);
  registerRpcHttp(router);
  registerKest(router);
  registerMapFiles(router);
  registerMatchApi(router);
  registerStorageApi(router);

  const opened: { group: Group; db: DB }[] = [];
  const nodes: RunningNode[] = [];
  const servers: Server[] = [];
  const closeAll = async () => {
    for (const o of opened) {
      o.group.draining = true;
      o.group.runtime?.close();
      o.group.matchmaker?.close();
      o.group.hub.closeAll(1001, "server shutting down");
    }
    await Promise.all(
      servers.map(
        (s) =>
          new Promise<void>((resolve) => {
            s.close(() => resolve());
            s.closeAllConnections();
          }),
      ),
    );
    for (const o of opened) {
      o.group.load.stop();
      o.db.close();
      if (temporaryFolders.delete(o.group.blobs.dir)) rmSync(o.group.blobs.dir, { recursive: true, force: true });
    }
  };

  try {
    options.nodes.forEach((n, i) => {
      if (options.linked && i > 0) return;
      opened.push(openGroup(options, databaseFor(options, i, n.name), options.linked ? names : [n.name]));
    });
    for (const [i, n] of options.nodes.entries()) {
      const group = opened[options.linked ? 0 : i].group;
      const server = createServer();
      servers.push(server);
      const info: RunningNode = { name: n.name, port: n.port, url: "", group };
      server.on("request", requestListener(router, group, () => info, options.log));
      attachRealtime(server, group, () => info, options.log);
      info.port = await listen(server, n.port, options.host);
      const shownHost = options.host === "0.0.0.0" || options.host === "::" ? "127.0.0.1" : options.host;
      info.url = `http://${shownHost.includes(":") ? `[${shownHost}]` : shownHost}:${info.port}`;
      nodes.push(info);
    }
  } catch (err) {
    await closeAll();
    throw err;
  }

  // The nodes document lists every node of this command unless the settings give one.
  const document = options.nodesDocument ?? nodes.map((n) => ({ name: n.name, url: n.url }));
  for (const o of opened) {
    o.group.nodesDocument = document;
    o.group.runtime?.setHostEnv(moduleEnv(o.group));
  }
  // Spawn texts name the relay by the address players reach the node at: the nodes document's
  // when it lists the node, else the one it listens on.
  for (const n of nodes) n.group.runtime?.urls.set(n.name, document.find((d) => d.name === n.name)?.url ?? n.url);

  return {
    nodes,
    groups: opened.map((o) => o.group),
    node(name) {
      const found = nodes.find((n) => n.name === name);
      if (!found) throw new Error(`no node ${name}`);
      return found;
    },
    close: closeAll,
  };
}
