// `kestrel-service maps …`: the operator's map commands over a running service's operator RPCs
// (runtime http key, no user), the same on the Node host and on a Nakama deployment.
import { createHash } from "node:crypto";
import { constants, type promises as fsp } from "node:fs";
import { open, stat } from "node:fs/promises";
import { basename } from "node:path";
import { DEFAULT_HTTP_KEY, defaultOptions, readSettingsFile } from "../host/settings.js";

export const usage = `usage: kestrel-service maps COMMAND [options]
  import [--official|--public] FILE...   check map files as uploads are checked, keep them and publish
                                         them (private without a flag)
  publish SHA256 --official|--public|--private
                                         set who sees a stored map; official maps are ranked play's
  list [--official|--public|--private] [--search TEXT]
                                         every stored map, newest first
options:
  --url URL        the service (default http://127.0.0.1:7350; a Nakama deployment's proxy address)
  --http-key KEY   its runtime http key (default: http_key of --config FILE, else ${DEFAULT_HTTP_KEY})
  --config FILE    the service's settings file, to take its http_key from
  --help           show this text`;

const DEFAULT_URL = "http://127.0.0.1:7350";
// The service's own limits: the largest map it keeps, and the bytes one call carries.
const MAP_MAX_BYTES = 8 * 1048576;
const PART_BYTES = 1048576;
const CALL_MS = 120_000;

// A failure the command reports as one line and ends with `code` (1: the operation failed,
// 2: bad arguments).
class Failure extends Error {
  constructor(
    message: string,
    readonly code = 1,
  ) {
    super(message);
  }
}

// What the service's refusal keys mean to an operator.
const KEY_TEXT: Record<string, string> = {
  invalid_map: "not a map the engine plays (no readable header, fewer than two starts, or control bytes)",
  map_too_large: "larger than a map may be (8 MiB)",
  map_digest: "its bytes did not arrive as sent (digest mismatch); try again",
  invalid_map_chunk: "a part was refused; try again",
  map_offset: "a part was out of order; try again",
  map_unplayable: "its record cannot seat a game (needs two or more starts and a known game mode)",
  not_found: "no such map on the service",
  forbidden: "refused: operator calls take the http key and no user",
  rate_limited: "the service is busy; try again later",
  service_unavailable: "the service is busy; try again later",
};

interface Options {
  url: string;
  httpKey: string;
  state: string;
  search: string;
  rest: string[];
}

const STATE_FLAGS: Record<string, string> = { "--official": "official", "--public": "public", "--private": "private" };

function parse(argv: string[]): Options {
  const out: Options = { url: DEFAULT_URL, httpKey: "", state: "", search: "", rest: [] };
  let config = "";
  const value = (i: number, flag: string): string => {
    const v = argv[i + 1];
    if (v === undefined || v.startsWith("--")) throw new Failure(`${flag} needs a value`, 2);
    return v;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg in STATE_FLAGS) {
      if (out.state && out.state !== STATE_FLAGS[arg]) throw new Failure("give one of --official, --public and --private", 2);
      out.state = STATE_FLAGS[arg];
    } else if (arg === "--url") out.url = value(i++, arg);
    else if (arg === "--http-key") out.httpKey = value(i++, arg);
    else if (arg === "--config") config = value(i++, arg);
    else if (arg === "--search") out.search = value(i++, arg);
    else if (arg === "--") {
      out.rest.push(...argv.slice(i + 1));
      break;
    } else if (arg.startsWith("-") && arg !== "-") throw new Failure(`unknown option ${arg}`, 2);
    else out.rest.push(arg);
  }
  let url: URL;
  try {
    url = new URL(out.url);
  } catch {
    throw new Failure(`--url wants an address like ${DEFAULT_URL}`, 2);
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.search || url.hash) {
    throw new Failure(`--url wants an address like ${DEFAULT_URL}`, 2);
  }
  out.url = url.origin + url.pathname.replace(/\/+$/, "");
  if (!out.httpKey && config) {
    const settings = defaultOptions();
    try {
      readSettingsFile(config, settings);
    } catch (err) {
      throw new Failure(`--config: ${err instanceof Error ? err.message : String(err)}`, 2);
    }
    out.httpKey = settings.httpKey;
  }
  if (!out.httpKey) out.httpKey = DEFAULT_HTTP_KEY;
  return out;
}

// One operator call: the key as Basic credentials (kept out of addresses and logs), the body and
// the answer as they are (unwrap).
async function call(o: Options, id: string, body: object): Promise<Record<string, unknown>> {
  let res: Response;
  try {
    res = await fetch(`${o.url}/v2/rpc/${id}?unwrap`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Basic " + Buffer.from(o.httpKey + ":").toString("base64") },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(CALL_MS),
    });
  } catch (err) {
    throw new Failure(unreachable(o.url, err));
  }
  const text = await res.text();
  let answer: unknown;
  try {
    answer = text ? JSON.parse(text) : {};
  } catch {
    answer = undefined;
  }
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) {
    throw new Failure(`${o.url} answered ${res.status} with no service's answer: is it the game service?`);
  }
  const a = answer as Record<string, unknown>;
  if (res.ok) return a;
  const message = typeof a.message === "string" ? a.message : `status ${res.status}`;
  if (res.status === 401) throw new Failure(`the service refused the http key (${message}); give the right one with --http-key or --config`);
  if (res.status === 404 && message === "RPC function not found") {
    throw new Failure(`the service at ${o.url} has no ${id}: it runs an older server module`);
  }
  throw new Refusal(message);
}

// The service's refusal of one request, by its key.
class Refusal extends Failure {
  constructor(readonly key: string) {
    super(KEY_TEXT[key] ? `${KEY_TEXT[key]} (${key})` : key);
  }
}

// A file that cannot be imported as it is.
class FileFailure extends Failure {}

function unreachable(url: string, err: unknown): string {
  const cause = (err as { cause?: { code?: string; message?: string } })?.cause;
  const code = cause?.code ?? "";
  if (code === "ECONNREFUSED") return `no service answers at ${url} (connection refused): is it running?`;
  if (code === "ENOTFOUND" || code === "EAI_AGAIN") return `cannot find the host of ${url}`;
  if ((err as Error)?.name === "TimeoutError") return `${url} did not answer within ${CALL_MS / 1000} s`;
  return `cannot reach ${url}: ${cause?.message ?? (err as Error)?.message ?? String(err)}`;
}

// A map file as the operator named it: a regular file of 1 byte to MAP_MAX_BYTES, its size
// checked before anything is read. O_NONBLOCK keeps a FIFO from stalling the open.
async function readMapFile(path: string): Promise<Buffer> {
  let info;
  try {
    info = await stat(path);
  } catch (err) {
    const code = (err as NodeJS.ErrnoException).code;
    throw new FileFailure(code === "ENOENT" ? "no such file" : code === "EACCES" ? "not readable" : (err as Error).message);
  }
  if (!info.isFile()) throw new FileFailure(info.isDirectory() ? "a folder, not a map file" : "not a regular file");
  let handle: fsp.FileHandle;
  try {
    handle = await open(path, constants.O_RDONLY | constants.O_NONBLOCK);
  } catch (err) {
    throw new FileFailure((err as NodeJS.ErrnoException).code === "EACCES" ? "not readable" : (err as Error).message);
  }
  try {
    const now = await handle.stat();
    if (!now.isFile()) throw new FileFailure("not a regular file");
    if (now.size === 0) throw new FileFailure("an empty file");
    if (now.size > MAP_MAX_BYTES) throw new FileFailure(`${now.size} bytes, larger than a map may be (8 MiB)`);
    // One byte more than the size: a file that grew meanwhile is refused, not cut short.
    const bytes = Buffer.alloc(now.size + 1);
    let got = 0;
    for (;;) {
      const { bytesRead } = await handle.read(bytes, got, bytes.length - got, got);
      if (bytesRead === 0) break;
      got += bytesRead;
      if (got > now.size) throw new FileFailure("changed while being read");
    }
    if (got !== now.size) throw new FileFailure("changed while being read");
    return bytes.subarray(0, got);
  } finally {
    await handle.close();
  }
}

function mib(n: number): string {
  return (n / 1048576).toFixed(1);
}

type Say = (line: string) => void;

async function importFile(o: Options, path: string, state: string, say: Say): Promise<void> {
  const bytes = await readMapFile(path);
  const name = basename(path);
  let last: Record<string, unknown>;
  if (bytes.length <= PART_BYTES) {
    last = await call(o, "admin.map.import", { state, name, data: bytes.toString("base64url") });
  } else {
    const sha = createHash("sha256").update(bytes).digest("hex");
    last = {};
    for (let at = 0; at < bytes.length && last.status !== "ready"; at += PART_BYTES) {
      const data = bytes.subarray(at, at + PART_BYTES).toString("base64url");
      last = await call(o, "admin.map.import", { state, name, sha256: sha, byte_length: bytes.length, offset: at, data });
      if (last.status !== "ready") say(`${path}: sent ${mib(Number(last.received))} of ${mib(bytes.length)} MiB`);
    }
  }
  const map = last.map as Record<string, unknown> | undefined;
  if (last.status !== "ready" || !map) throw new FileFailure("the service did not finish the import");
  say(`${path}: ${map.sha256} ${map.state} "${map.name}" (${map.players} players)`);
}

async function importMaps(o: Options, say: Say, warn: Say): Promise<number> {
  if (!o.rest.length) throw new Failure("import needs one or more map files", 2);
  if (o.search) throw new Failure("--search belongs to list", 2);
  const state = o.state || "private";
  let failed = 0;
  for (const path of o.rest) {
    try {
      await importFile(o, path, state, say);
    } catch (err) {
      // A service that cannot be reached or refuses the key fails every file alike: stop there.
      if (!(err instanceof Refusal || err instanceof FileFailure)) throw err;
      warn(`kestrel-service maps: ${path}: ${err.message}`);
      failed++;
    }
  }
  if (failed) warn(`kestrel-service maps: ${failed} of ${o.rest.length} files not imported`);
  return failed ? 1 : 0;
}

async function publishMap(o: Options, say: Say): Promise<number> {
  if (o.rest.length !== 1 || !/^[0-9a-f]{64}$/i.test(o.rest[0])) throw new Failure("publish needs one map digest (64 hexadecimal digits)", 2);
  if (!o.state) throw new Failure("publish needs --official, --public or --private", 2);
  if (o.search) throw new Failure("--search belongs to list", 2);
  const sha = o.rest[0].toLowerCase();
  let map: Record<string, unknown>;
  try {
    map = await call(o, "admin.map.publish", { sha256: sha, state: o.state });
  } catch (err) {
    if (err instanceof Refusal && err.key === "not_found") throw new Failure(`no map ${sha} on the service`);
    throw err;
  }
  say(`${map.sha256} ${map.state} "${map.name}"`);
  return 0;
}

async function listMaps(o: Options, say: Say): Promise<number> {
  if (o.rest.length) throw new Failure(`list takes no ${o.rest[0]}`, 2);
  const rows: Record<string, unknown>[] = [];
  let total = 0;
  do {
    const page = await call(o, "admin.maps", { state: o.state, search: o.search, offset: rows.length, limit: 100 });
    const maps = Array.isArray(page.maps) ? (page.maps as Record<string, unknown>[]) : [];
    total = Number(page.total) || 0;
    rows.push(...maps);
    if (!maps.length) break;
  } while (rows.length < total);
  say(["SHA256".padEnd(64), "STATE   ", "PLAYERS", "PLAYS", "CREATED            ", "UPLOADER        ", "NAME"].join("  "));
  for (const m of rows) {
    const uploader = String(m.uploader || (m.uploader_id === "00000000-0000-0000-0000-000000000000" ? "(operator)" : "(unknown)"));
    say(
      [
        m.sha256,
        String(m.state).padEnd(8),
        String(m.players).padStart(7),
        String(m.plays).padStart(5),
        String(m.created_at).slice(0, 19).padEnd(19),
        uploader.slice(0, 16).padEnd(16),
        m.name,
      ].join("  "),
    );
  }
  say(`${rows.length} maps`);
  return 0;
}

// Runs one command; answers the exit code.
export async function mapsCommand(argv: string[], say: Say = (l) => console.log(l), warn: Say = (l) => console.error(l)): Promise<number> {
  if (!argv.length) {
    warn(usage);
    return 2;
  }
  if (argv.includes("--help") || argv.includes("-h")) {
    say(usage);
    return 0;
  }
  const [command, ...rest] = argv;
  try {
    const o = parse(rest);
    if (command === "import") return await importMaps(o, say, warn);
    if (command === "publish") return await publishMap(o, say);
    if (command === "list") return await listMaps(o, say);
    throw new Failure(`unknown command ${command}`, 2);
  } catch (err) {
    if (!(err instanceof Failure)) throw err;
    warn(`kestrel-service maps: ${err.message}`);
    if (err.code === 2) warn(usage);
    return err.code;
  }
}
