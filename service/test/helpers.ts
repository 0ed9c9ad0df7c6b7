import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { request } from "node:http";
import { Client, type Session, type Socket } from "@heroiclabs/nakama-js";
import { WebSocket } from "ws";
import { defaultLimits } from "../src/host/limits.js";
import { startService, type RunningNode, type Service } from "../src/host/service.js";
import type { ServiceOptions } from "../src/host/settings.js";

// nakama-js expects the browser's WebSocket and, on heartbeat failure, `window`.
const g = globalThis as Record<string, unknown>;
g.WebSocket ??= WebSocket;
g.window ??= globalThis;

// A message as the service sent it: tests read its fields directly and assert on them.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Received = any;

export const SERVER_KEY = "kestrel-dev-01";
export const HTTP_KEY = "kestrel-http-dev-01";
export const PASSWORD = "password1";

// The suite runs against the embedded Node host (default) or, with KEST_TEST_TARGET=nakama, against
// the Nakama stack at KEST_NAKAMA_URL that scripts/test-nakama.sh starts. Tests of server rules go
// through the protocol only, so one test file serves both.
export const onNakama = process.env.KEST_TEST_TARGET === "nakama";
const nakamaUrl = process.env.KEST_NAKAMA_URL ?? "http://127.0.0.1:7460";

// Skips a test that needs the Node host's own start options or internals: `test(name, nodeOnly("why"), fn)`.
export const nodeOnly = (why: string): { skip: string | false } => ({ skip: onNakama && `Node host only: ${why}` });

// Where the hosts answer in their own words: Nakama's own API (accounts, sessions, friends, chat,
// the socket) refuses with Nakama's texts and statuses, the Node host with the product's keys.
export const byHost = <T>(node: T, nakama: T): T => (onNakama ? nakama : node);

// Refusals both hosts give, each in its own words.
export const REFUSED = {
  credentials: byHost("invalid_credentials", "Invalid credentials."),
  token: byHost("unauthorized", "Auth token invalid"),
  refresh: byHost("unauthorized", "Refresh token invalid or expired."),
};

// A test of what the product needs and the Nakama stack does not give yet: it runs on both hosts, and
// on Nakama its failure is reported as a known fault (todo) instead of failing the run.
export const nakamaFault = (why: string): { todo: string | false } => ({ todo: onNakama && `fault on Nakama: ${why}` });

// The module's settings on the stack under test: the Nakama stack's are fixed when it starts
// (scripts/test-nakama.sh), the Node host takes them per test file.
export function moduleEnv(wanted: Record<string, string> = {}): Record<string, string> {
  if (!onNakama) return wanted;
  const env: Record<string, string> = {};
  for (const kv of (process.env.NAKAMA_ENV ?? "").split(/\s+/)) {
    const eq = kv.indexOf("=");
    if (eq > 0) env[kv.slice(0, eq)] = kv.slice(eq + 1);
  }
  return env;
}

// The Nakama stack as a one-node Service; only `nodes` (its address) is meaningful there.
function nakamaService(): Service {
  const url = new URL(nakamaUrl);
  // Nakama's node name (the config's `name`) ends every match id.
  const node = { name: process.env.KEST_NAKAMA_NODE ?? "kestrel", port: Number(url.port), url: url.origin } as unknown as RunningNode;
  return {
    nodes: [node],
    get groups(): never {
      throw new Error("the Nakama stack has no Node host internals: mark the test nodeOnly()");
    },
    node: () => node,
    close: async () => {},
  } as Service;
}

export async function startTestService(options: Partial<ServiceOptions> = {}): Promise<Service> {
  if (onNakama) return nakamaService();
  return startService({
    db: null,
    nodes: [{ name: "local", port: 0 }],
    log: () => {},
    // Many sign-ins from one loopback address; the limit itself is tested on its own. The overload
    // guard (load.test) would answer 503 whenever this shared machine is busy, so it stays far off.
    limits: { ...defaultLimits, authPerAddress: 100_000, authFailures: 100_000, overloadLagMs: 10_000 },
    // The cheapest scrypt cost the service takes; the default one is the same code, only slower.
    passwordCost: 10,
    ...options,
    // Test services hold no official map until a test makes one, unless they ask for the
    // starter pool (pool.test); scripts/test-nakama.sh starts its stacks the same way.
    env: { KEST_STARTER_POOL: "0", ...options.env },
  });
}

export const clientFor = (node: RunningNode, key = SERVER_KEY, timeoutMs = 7000): Client =>
  new Client(key, "127.0.0.1", String(node.port), false, timeoutMs, false);

let counter = 0;
// The Nakama stack keeps its accounts from run to run and serves files in parallel: a process id alone repeats.
const run = (process.pid % 1000).toString(36) + Math.random().toString(36).slice(2, 6);
export const uniqueName = (prefix = "user"): string => `${prefix}${run}x${++counter}`;

export interface Player {
  name: string;
  email: string;
  session: Session;
  id: string;
}

export async function register(client: Client, name = uniqueName()): Promise<Player> {
  const email = `${name.toLowerCase()}@example.com`;
  const session = await client.authenticateEmail(email, PASSWORD, true, name);
  return { name, email, session, id: session.user_id! };
}

// Answers the status and the JSON body of a refused nakama-js call.
export async function refusal(call: Promise<unknown>): Promise<{ status: number; body: Record<string, unknown> }> {
  try {
    await call;
  } catch (err) {
    if (err instanceof Response) return { status: err.status, body: (await err.json()) as Record<string, unknown> };
    throw err;
  }
  assert.fail("the call succeeded");
}

// The key of a refused HTTP call's body. Nakama writes its Go error value (an object) as "error" and
// the module's key as "message"; the Node host writes the key in both.
export function errorKey(body: Record<string, unknown>): string {
  return String(typeof body.error === "string" ? body.error : body.message);
}

export async function assertRefused(call: Promise<unknown>, status: number, key: string): Promise<void> {
  const { status: got, body } = await refusal(call);
  if (onNakama) assert.deepEqual({ status: got, message: body.message }, { status, message: key });
  else assert.deepEqual({ status: got, error: body.error, message: body.message }, { status, error: key, message: key });
  assert.equal(typeof body.code, "number");
}

// How long a test waits for a message by default: the Nakama stack (three programs and a
// database on this shared machine) can take seconds under the whole suite.
const WAIT_MS = onNakama ? 10_000 : 3000;

// The room updates of one lobby stream line, as the lobby's feed sends them.
export function lobbyUpdates(s: Received): Received[] {
  const line = JSON.parse(s.data);
  assert.ok(Array.isArray(line.rooms), `a lobby line is a list of room updates: ${s.data}`);
  return line.rooms;
}

// A socket plus everything it received, in order.
export class Inbox {
  readonly socket: Socket;
  private readonly items: { kind: string; data: Received; taken: boolean }[] = [];
  private waiters: (() => void)[] = [];
  private readonly lobbyRead = new WeakMap<object, Set<string>>();

  constructor(client: Client) {
    this.socket = client.createSocket(false, false);
    const push = (kind: string) => (data: unknown) => {
      this.items.push({ kind, data, taken: false });
      for (const w of this.waiters.splice(0)) w();
    };
    this.socket.onnotification = push("notification");
    this.socket.onstatuspresence = push("status");
    this.socket.onchannelmessage = push("message");
    this.socket.onchannelpresence = push("channelpresence");
    this.socket.onstreamdata = push("stream");
    this.socket.ondisconnect = push("disconnect");
    this.socket.onmatchpresence = push("matchpresence");
    this.socket.onmatchmakermatched = push("matched");
    const match = push("match");
    // Room messages are JSON text; the decoded body rides along as `body`.
    this.socket.onmatchdata = (md) => {
      const text = md.data ? new TextDecoder().decode(md.data) : "";
      match({ match_id: md.match_id, op: md.op_code, body: text ? JSON.parse(text) : {} });
    };
  }

  static async open(client: Client, session: Session, appearOnline = true): Promise<Inbox> {
    const inbox = new Inbox(client);
    await inbox.socket.connect(session, appearOnline);
    return inbox;
  }

  // The next unread item of a kind that passes the test; waits for it up to `ms`.
  async next(kind: string, test: (data: Received) => boolean = () => true, ms = WAIT_MS): Promise<Received> {
    const deadline = Date.now() + ms;
    for (;;) {
      const item = this.items.find((i) => !i.taken && i.kind === kind && test(i.data));
      if (item) {
        item.taken = true;
        return item.data;
      }
      const left = deadline - Date.now();
      if (left <= 0) assert.fail(`no ${kind} arrived within ${ms} ms`);
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // The next word of the lobby on room `id` that passes the test, {id, closed: true} or {id, label}
  // with the label parsed. The lobby's feed sends every room change of a second in one line,
  // {"rooms": [...]}: a word read here is read, the line's words on other rooms are not.
  async lobby(id: string, test: (word: Received) => boolean = () => true, ms = WAIT_MS): Promise<Received> {
    const deadline = Date.now() + ms;
    for (;;) {
      for (const item of this.items) {
        const s = item.data;
        if (item.kind !== "stream" || s.stream?.mode !== 100 || s.stream.label !== "lobby.rooms") continue;
        const read = this.lobbyRead.get(s) ?? new Set<string>();
        if (read.has(id)) continue;
        const word = lobbyUpdates(s).find((u: Received) => u.id === id);
        const parsed = word && (word.closed ? word : { ...word, label: JSON.parse(word.label) });
        if (!parsed || !test(parsed)) continue;
        this.lobbyRead.set(s, read.add(id));
        item.taken = true;
        return parsed;
      }
      const left = deadline - Date.now();
      if (left <= 0) assert.fail(`no lobby word on ${id} arrived within ${ms} ms`);
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  // Marks everything received so far as read.
  async drain(): Promise<void> {
    await this.settle();
    for (const i of this.items) i.taken = true;
  }

  unread(kind: string): Received[] {
    return this.items.filter((i) => !i.taken && i.kind === kind).map((i) => i.data);
  }

  // A round trip on this socket: everything the service sent before it has arrived.
  async settle(): Promise<void> {
    await this.socket.rpc("lobby.watch", JSON.stringify({ watch: false }));
  }

  close(): void {
    this.socket.disconnect(false);
  }

  // Sends one room op as the page does: JSON text as UTF-8 bytes.
  send(matchId: string, op: number, body: object = {}): void {
    void this.socket.sendMatchState(matchId, op, new TextEncoder().encode(JSON.stringify(body)));
  }

  // The next room message of an op (and test) in a match.
  op(matchId: string, op: number, test: (body: Received) => boolean = () => true, ms = WAIT_MS): Promise<Received> {
    return this.next("match", (m) => m.match_id === matchId && m.op === op && test(m.body), ms).then((m) => m.body);
  }
}

// Asks again until the answer passes: Nakama batches label changes into its match listing (up to
// a second), so a listing right after a change may not show it yet.
export async function eventually<T>(ask: () => Promise<T>, passes: (answer: T) => boolean, ms = 5000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const answer = await ask();
    if (passes(answer)) return answer;
    if (Date.now() > deadline) assert.fail(`no passing answer within ${ms} ms: ${JSON.stringify(answer)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A refused operator call: its key as the message, with the HTTP status and the whole body.
export class OperatorRefusal extends Error {
  constructor(
    readonly status: number,
    readonly body: Received,
  ) {
    super(String(body?.message));
  }
}

// Calls one of the module's RPCs as an operator does, on either host: server to server with the
// runtime http key, the JSON body and the answer as they are (unwrap).
export async function operatorRpc(node: { url: string }, id: string, body: object = {}): Promise<Received> {
  const res = await fetch(`${node.url}/v2/rpc/${encodeURIComponent(id)}?http_key=${HTTP_KEY}&unwrap`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  const parsed = text ? JSON.parse(text) : {};
  if (!res.ok) throw new OperatorRefusal(res.status, parsed);
  return parsed;
}

// Uploads a map file as a player, in parts of at most 1 MiB; answers the last call's answer.
export async function uploadMap(client: Client, session: Session, bytes: Buffer, name = ""): Promise<Received> {
  const sha = createHash("sha256").update(bytes).digest("hex");
  const MiB = 1048576;
  let last = (await client.rpc(session, "map.begin", { sha256: sha, byte_length: bytes.length, name })).payload as Received;
  for (let at = last.received; last.status !== "ready" && at < bytes.length; at += MiB) {
    const data = bytes.subarray(at, at + MiB).toString("base64url");
    last = (await client.rpc(session, "map.chunk", { sha256: sha, offset: at, data })).payload as Received;
  }
  return last;
}

// A map made official the way an operator makes one: uploaded by a player, then published.
export async function officialMap(node: { url: string }, client: Client, session: Session, bytes: Buffer): Promise<Received> {
  const done = await uploadMap(client, session, bytes);
  assert.equal(done.status, "ready");
  return operatorRpc(node, "admin.map.publish", { sha256: done.map.sha256, state: "official" });
}

// Imports a map file as an operator does, on either host: one call for a file of one part, else parts
// of at most 1 MiB. Answers the last call's answer.
export async function importMap(node: { url: string }, bytes: Buffer, state: string, name?: string): Promise<Received> {
  const MiB = 1048576;
  const named = name === undefined ? {} : { name };
  if (bytes.length <= MiB) return operatorRpc(node, "admin.map.import", { state, data: bytes.toString("base64url"), ...named });
  const sha = createHash("sha256").update(bytes).digest("hex");
  let last: Received;
  for (let at = 0; at < bytes.length && last?.status !== "ready"; at += MiB) {
    const data = bytes.subarray(at, at + MiB).toString("base64url");
    last = await operatorRpc(node, "admin.map.import", { state, sha256: sha, byte_length: bytes.length, offset: at, data, ...named });
  }
  return last;
}

export async function fetchJson(node: RunningNode, path: string, init?: RequestInit) {
  const res = await fetch(node.url + path, init);
  const text = await res.text();
  return { status: res.status, headers: res.headers, body: text ? JSON.parse(text) : undefined };
}

// Makes two registered players mutual friends.
export async function befriend(client: Client, a: Player, b: Player): Promise<void> {
  await client.addFriends(a.session, [b.id]);
  await client.addFriends(b.session, [a.id]);
}

// Every table's rows, to show that a refused request changed nothing.
export function snapshot(service: Service): string {
  const db = service.groups[0].store.db;
  const tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").all() as { name: string }[];
  return JSON.stringify(tables.map(({ name }) => [name, db.prepare(`SELECT * FROM "${name}" ORDER BY rowid`).all()]));
}

// A bare socket for what nakama-js never sends: frames are written and read as they are.
export async function rawSocket(url: string, token: string) {
  const ws = new WebSocket(`${url.replace("http", "ws")}/ws?lang=en&status=true&token=${encodeURIComponent(token)}`);
  const frames: Received[] = [];
  let wake: (() => void) | undefined;
  ws.on("message", (data) => {
    frames.push(JSON.parse(data.toString()));
    wake?.();
  });
  await new Promise((resolve, reject) => {
    ws.once("open", resolve);
    ws.once("error", reject);
  });
  const reply = async (cid: string, timeoutMs = 3000): Promise<Received> => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const i = frames.findIndex((f) => f.cid === cid);
      if (i >= 0) return frames.splice(i, 1)[0];
      if (Date.now() > deadline) assert.fail(`no reply to ${cid}`);
      await new Promise<void>((r) => {
        wake = r;
        setTimeout(r, 100);
      });
    }
  };
  return { ws, frames, reply };
}

// n registered players on the service's first node, with the client that signed them in.
export async function signedIn(service: Service, n: number): Promise<{ client: Client; players: Player[] }> {
  const client = clientFor(service.nodes[0]);
  const players: Player[] = [];
  for (let i = 0; i < n; i++) players.push(await register(client));
  return { client, players };
}

// The error key of a refused call: an HTTP answer's body or a realtime error's message.
export async function keyOf(call: Promise<unknown>): Promise<string> {
  try {
    await call;
  } catch (err) {
    if (err instanceof Response) return errorKey((await err.json()) as Record<string, unknown>);
    if (typeof err === "object" && err !== null && "message" in err) return String(err.message);
    throw err;
  }
  return "accepted";
}

// A password sign-in sent from another loopback address, as a second machine would.
export function signInFrom(
  node: RunningNode,
  from: string,
  account: string,
  password: string,
): Promise<{ status: number; body: Received }> {
  const body = JSON.stringify({ email: account, password });
  return new Promise((resolve, reject) => {
    const req = request(
      `${node.url}/v2/account/authenticate/email?create=false&`,
      {
        method: "POST",
        localAddress: from,
        headers: {
          Authorization: "Basic " + Buffer.from(SERVER_KEY + ":").toString("base64"),
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
        },
      },
      (res) => {
        let text = "";
        res.on("data", (c: Buffer) => (text += c.toString()));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, body: JSON.parse(text) }));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// Reads one key of a spawn text's "[Relay]" section the way the page does.
export function relayKey(ini: string, key: string): string | undefined {
  const section = ini.split(/\n(?=\[)/).find((s) => s.startsWith("[Relay]"));
  const line = section?.split("\n").find((l) => l.startsWith(key + "="));
  return line?.slice(key.length + 1).trim();
}
