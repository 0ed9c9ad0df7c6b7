// Hosts the server module the way Nakama does: loads the built file into its own context, runs
// authoritative matches (tick, label, presences, signals) and answers the module's `nk` calls. One
// file because the `nk` object and the match loop share the runtime's state; the storage and
// leaderboard rows it reads are in nkrows.ts.
import { parseTicketQuery, QueryError, scoreTicket, type FieldValue } from "./ticketquery.js";
import { exported, wrapped } from "./matchstate.js";
import { createHash, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { MessageChannel, Worker, type MessagePort } from "node:worker_threads";
import { ApiError, describe, fail } from "./errors.js";
import { blobRequest } from "./blobs.js";
import { nkBytes } from "./nkbytes.js";
import type { Group } from "./context.js";
import { boardOf, leaderboardJson, leaderboardRow, storageCalls, streamOf, type LeaderboardRow, type StreamArg } from "./nkrows.js";
import type { Conn } from "./hub.js";
import type { Router } from "./http.js";
import { checkPassword, hashPassword } from "./passwords.js";
import { isEmail, isPassword, isPlainObject, normalEmail, parseJson } from "./validate.js";
import { REVOKED_CODE, REVOKED_REASON } from "../wire.js";

// The local host of the server module (src/module): it loads the same one-file script a
// Nakama operator deploys, in a context of its own, and gives it the `nk` calls, the match
// loop and the matchmaker that Nakama would.

// The lobby's room stream, as the module sends on it.
export const LOBBY_STREAM = { mode: 100, label: "lobby.rooms" };

export const MODULE_FILE = fileURLToPath(new URL("../../module/kestrel.js", import.meta.url));

/* eslint-disable @typescript-eslint/no-explicit-any */
type Fn = (...args: any[]) => any;
/* eslint-enable @typescript-eslint/no-explicit-any */

export interface RtPresence {
  userId: string;
  sessionId: string;
  username: string;
  node: string;
}

export interface Registered {
  rpcs: Map<string, Fn>;
  matches: Map<string, Record<string, Fn>>;
  matchmakerMatched?: Fn;
  // Before-hooks of Nakama's API calls, by the call's name ("AuthenticateEmail", "WriteStorageObjects").
  before: Map<string, Fn>;
  // Realtime before-hooks by message name, lower-cased as Nakama keys them.
  rtBefore: Map<string, Fn>;
  // Realtime after-hooks by message name, lower-cased as Nakama keys them.
  rtAfter: Map<string, Fn>;
}

function readModuleFile(): string {
  try {
    return readFileSync(MODULE_FILE, "utf8");
  } catch (err) {
    throw new Error(`the server module ${MODULE_FILE} is missing; run "npm run build" in service/ (${String(err)})`);
  }
}

// Runs the module's script in a fresh context that holds only the language's own globals, as
// Nakama's JavaScript runtime does, and calls its InitModule.
export function loadModule(code: string, ctx: object, logger: object, nk: object, file = "kestrel.js"): Registered {
  const sandbox = vm.createContext({});
  new vm.Script(code, { filename: file }).runInContext(sandbox);
  const init = (sandbox as { InitModule?: Fn }).InitModule;
  if (typeof init !== "function") throw new Error(`${file}: no InitModule`);
  const found: Registered = { rpcs: new Map(), matches: new Map(), before: new Map(), rtBefore: new Map(), rtAfter: new Map() };
  init(ctx, logger, nk, {
    // Nakama looks RPC ids up in lower case.
    registerRpc: (id: string, fn: Fn) => found.rpcs.set(String(id).toLowerCase(), fn),
    registerMatch: (name: string, handler: Record<string, Fn>) => found.matches.set(name, handler),
    registerMatchmakerMatched: (fn: Fn) => (found.matchmakerMatched = fn),
    registerBeforeWriteStorageObjects: (fn: Fn) => found.before.set("WriteStorageObjects", fn),
    registerBeforeDeleteStorageObjects: (fn: Fn) => found.before.set("DeleteStorageObjects", fn),
    registerRtBefore: (id: string, fn: Fn) => found.rtBefore.set(String(id).toLowerCase(), fn),
    registerRtAfter: (id: string, fn: Fn) => found.rtAfter.set(String(id).toLowerCase(), fn),
    registerBeforeAuthenticateEmail: (fn: Fn) => found.before.set("AuthenticateEmail", fn),
    registerBeforeLinkEmail: (fn: Fn) => found.before.set("LinkEmail", fn),
    registerBeforeAuthenticateDevice: (fn: Fn) => found.before.set("AuthenticateDevice", fn),
    registerBeforeUpdateAccount: (fn: Fn) => found.before.set("UpdateAccount", fn),
  });
  return found;
}

// gRPC codes to HTTP statuses as Nakama's gateway maps them (grpc-gateway's HTTPStatusFromCode).
export const statusByGrpc: Record<number, number> = {
  1: 499,
  2: 500,
  3: 400,
  4: 504,
  5: 404,
  6: 409,
  7: 403,
  8: 429,
  9: 400,
  10: 409,
  11: 400,
  12: 501,
  13: 500,
  14: 503,
  15: 500,
  16: 401,
};
const keyForm = /^[a-z][a-z0-9_]{2,40}$/;

const wirePresence = (p: RtPresence) => ({ user_id: p.userId, session_id: p.sessionId, username: p.username });

interface Message {
  sender: RtPresence;
  opCode: number;
  data: ArrayBuffer;
  reliable: boolean;
  receiveTimeMs: number;
}

export class LiveMatch {
  tick = 0;
  tickRate = 1;
  label = "";
  state: unknown;
  readonly presences = new Map<string, { presence: RtPresence; conn: Conn }>();
  inbox: Message[] = [];
  timer?: NodeJS.Timeout;
  ended = false;

  constructor(
    readonly id: string,
    readonly node: string,
    readonly name: string,
    readonly handler: Record<string, Fn>,
  ) {}

  get size(): number {
    return this.presences.size;
  }

  // A client-relayed match (match_create): no handler, data goes straight to the others.
  get relayed(): boolean {
    return this.name === "";
  }
}

// One query term of Nakama's match listing that this host understands: [+-]label.field:value.
// A match listing's query over the label's JSON fields (label.<field>), with the same reading
// of Nakama's query language as the matchmaker's: quoted phrases find nothing there either.
// Only strings and numbers are indexed here (Nakama finds no room by `+label.locked:false`).
function labelPasses(label: string, query: string): boolean {
  let parsed: unknown;
  try {
    parsed = JSON.parse(label);
  } catch {
    parsed = undefined;
  }
  const fields = new Map<string, FieldValue>();
  if (isPlainObject(parsed)) {
    for (const [k, v] of Object.entries(parsed)) if (typeof v === "string" || typeof v === "number") fields.set(`label.${k}`, v);
  }
  try {
    return scoreTicket(parseTicketQuery(query), fields) >= 0;
  } catch (err) {
    if (err instanceof QueryError) return false;
    throw err;
  }
}

// The module's remote calls that run on the worker thread (src/host/moduleworker.ts): their pure-JS
// byte work or their waits would otherwise hold every other caller.
export const WORKER_RPCS = new Set([
  "map.chunk",
  "map.download",
  "replay.upload",
  "replay.download",
  "account.change_password",
  "kest.map_file",
  "kest.map_thumb",
]);

// A remote call of the module as the host runs it: where, and for which sign-in.
interface Caller {
  node: string;
  tid: string;
}

// The main thread's end of the worker: posts remote calls, answers the worker's `nk` calls
// with the runtime's own (awaiting those that answer a promise), one at a time.
class ModuleWorker {
  private readonly worker: Worker;
  private readonly calls: MessagePort;
  private readonly flag = new Int32Array(new SharedArrayBuffer(4));
  // In the order posted, which is the order the worker runs them: the first is running.
  private readonly pending = new Map<number, { caller: Caller; resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private seq = 0;
  dead = false;

  constructor(code: string, nkFor: (caller: Caller | undefined) => Record<string, Fn>, log: (level: string, format: string, params: unknown[]) => void) {
    const { port1, port2 } = new MessageChannel();
    this.calls = port1;
    // The worker offers the module the same calls as the main thread's `nk`, and no others.
    const names = Object.keys(nkFor(undefined)).filter((k) => typeof nkFor(undefined)[k] === "function");
    this.worker = new Worker(fileURLToPath(new URL("./moduleworker.js", import.meta.url)), {
      workerData: { code, file: "kestrel.js", calls: port2, signal: this.flag.buffer, names },
      transferList: [port2],
    });
    this.calls.on("message", (m: { seq: number; fn: string; args: unknown[] }) => {
      const running = this.pending.values().next().value;
      void this.answer(nkFor(running?.caller), m);
    });
    this.worker.on("message", (m: { seq?: number; value?: unknown; error?: unknown; log?: string; format?: string; params?: unknown[] }) => {
      if (m.log) return log(m.log, String(m.format), m.params ?? []);
      const p = this.pending.get(m.seq!);
      if (!p) return;
      this.pending.delete(m.seq!);
      if ("error" in m) p.reject(m.error);
      else p.resolve(m.value);
    });
    this.worker.on("error", (err) => this.fail(err));
    this.worker.on("exit", () => this.fail(new Error("the module worker stopped")));
  }

  private async answer(nk: Record<string, Fn>, m: { seq: number; fn: string; args: unknown[] }): Promise<void> {
    let reply: { seq: number; value?: unknown; error?: unknown };
    try {
      const fn = nk[m.fn];
      if (typeof fn !== "function") throw new Error(`nk.${m.fn} is not available`);
      reply = { seq: m.seq, value: await fn(...m.args) };
    } catch (err) {
      // Refusals keep their key and code, as the module would see them from Nakama.
      const e = err as { message?: unknown; code?: unknown } | null;
      reply = { seq: m.seq, error: e && typeof e.message === "string" ? { message: e.message, code: e.code } : { message: String(err) } };
    }
    if (this.dead) return;
    this.calls.postMessage(reply);
    Atomics.store(this.flag, 0, 1);
    Atomics.notify(this.flag, 0);
  }

  call(id: string, caller: Caller, ctx: object, payload: string): Promise<unknown> {
    if (this.dead) return Promise.reject(new ApiError("service_unavailable", 503));
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.pending.set(seq, { caller, resolve, reject });
      this.worker.postMessage({ seq, id, ctx, payload });
    });
  }

  private fail(err: unknown): void {
    this.dead = true;
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
  }

  close(): void {
    this.dead = true;
    this.calls.close();
    void this.worker.terminate();
  }
}

// The statements the module sends to Nakama's database (PostgreSQL), and the same question asked
// of this service's own tables.
const sqlAnswers: Record<string, (g: Group, args: unknown[]) => Record<string, unknown>[]> = {
  "SELECT count(*) AS n FROM users WHERE id <> '00000000-0000-0000-0000-000000000000'": (g) => [{ n: g.store.registeredCount() }],
  "SELECT count(*) AS n FROM storage WHERE collection = 'games' AND create_time >= now() - interval '24 hours'": (g) => [
    { n: g.gamesSince(Date.now() - 24 * 3600 * 1000) },
  ],
  "SELECT id FROM users WHERE email = $1": (g, args) => {
    const user = g.store.userByEmail(String(args[0]));
    return user ? [{ id: user.id }] : [];
  },
  // The digest of bytes that are no UTF-8 (Nakama hashes only text natively).
  "SELECT encode(sha256(decode($1, 'base64')), 'hex') AS h": (_g, args) => [
    { h: createHash("sha256").update(Buffer.from(String(args[0]), "base64")).digest("hex") },
  ],
};

const parseAnswer = (out: unknown): unknown => (typeof out === "string" && out !== "" ? JSON.parse(out) : {});

export class Runtime {
  readonly matches = new Map<string, LiveMatch>();
  private registered: Registered = { rpcs: new Map(), matches: new Map(), before: new Map(), rtBefore: new Map(), rtAfter: new Map() };
  // What the host's own settings give the module (config, nodes, relays, announcement, limits),
  // as an operator of a Nakama cluster writes it into runtime.env.
  private hostEnv: Record<string, string> = {};
  private readonly nks = new Map<string, object>();
  private closing = false;
  private code = "";
  private helper?: ModuleWorker;
  // The sign-in of the module's remote call under way, which a password change keeps.
  private caller = "";

  constructor(
    private readonly g: Group,
    private readonly env: Record<string, string>,
  ) {
    g.hub.onRemove.push((conn) => this.dropConn(conn));
  }

  private log(level: string, format: string, params: unknown[]): void {
    let i = 0;
    const text = format.replace(/%[vsdq]/g, () => String(params[i++]));
    this.g.options.log(`${level}: module: ${text}`);
  }

  readonly logger = {
    info: (f: string, ...p: unknown[]) => this.log("info", f, p),
    warn: (f: string, ...p: unknown[]) => this.log("warn", f, p),
    error: (f: string, ...p: unknown[]) => this.log("error", f, p),
    debug: () => {},
  };

  // Each node's own address, for what the module writes into spawn texts.
  readonly urls = new Map<string, string>();

  context(node: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
    const url = this.urls.get(node);
    return { env: { ...(url ? { KEST_SERVICE_URL: url } : {}), ...this.env, ...this.hostEnv }, node, ...extra };
  }

  setHostEnv(env: Record<string, string>): void {
    this.hostEnv = { ...env };
  }

  hasRpc(id: string): boolean {
    return this.registered.rpcs.has(id);
  }

  // Runs one of the module's RPCs as Nakama does: the payload text in, what the function returned
  // out (a promise for those on the worker thread), and a throw as the module threw it.
  rpcRaw(id: string, node: string, extra: Record<string, unknown>, payload: string, tid = ""): unknown {
    const fn = this.registered.rpcs.get(id);
    if (!fn) return fail("not_found", 404);
    const ctx = this.context(node, extra);
    if (WORKER_RPCS.has(id)) {
      if (this.closing) fail("service_unavailable", 503);
      return this.worker().call(id, { node, tid }, ctx, payload);
    }
    this.caller = tid;
    try {
      return fn(ctx, this.logger, this.nk(node), payload);
    } finally {
      this.caller = "";
    }
  }

  // An RPC of the module called by the host itself, with no user: the relay's endpoints and the
  // product paths. `extra` adds to the context what Nakama would give an HTTP call (query
  // parameters, headers, the client's address).
  invoke(id: string, node: string, payload: object, extra: Record<string, unknown> = {}): unknown {
    let out: unknown;
    try {
      out = this.rpcRaw(id, node, extra, JSON.stringify(payload));
    } catch (err) {
      return this.rethrow(`rpc ${id}`, err);
    }
    if (out instanceof Promise) return out.then(parseAnswer, (err) => this.rethrow(`rpc ${id}`, err));
    return parseAnswer(out);
  }

  // A before-hook of one of Nakama's API calls: answers the (maybe changed) request, or refuses.
  // Without a hook the request goes on as it is.
  before<T>(name: string, node: string, extra: Record<string, unknown>, data: T): T {
    const fn = this.registered.before.get(name);
    if (!fn) return data;
    let out: unknown;
    try {
      out = fn(this.context(node, extra), this.logger, this.nk(node), JSON.parse(JSON.stringify(data)));
    } catch (err) {
      return this.rethrow(`before ${name}`, err);
    }
    // Nakama treats a hook that answers nothing as a disabled call.
    if (out === null || out === undefined) fail("not_found", 404);
    return out as T;
  }

  // A module RPC that the host's own HTTP paths call with no user, as a Nakama deployment calls
  // it with the http key: its raw answer. The byte-heavy ones run on the worker.
  async invokeRaw(id: string, node: string, payload: string): Promise<string> {
    const fn = this.registered.rpcs.get(id);
    if (!fn) return fail("not_found", 404);
    if (this.closing) return fail("service_unavailable", 503);
    const ctx = this.context(node);
    let out: unknown;
    try {
      out = WORKER_RPCS.has(id) ? await this.worker().call(id, { node, tid: "" }, ctx, payload) : fn(ctx, this.logger, this.nk(node), payload);
    } catch (err) {
      return this.rethrow(`rpc ${id}`, err);
    }
    return typeof out === "string" ? out : "";
  }

  // Started on first use, and again after a crash.
  private worker(): ModuleWorker {
    if (!this.helper || this.helper.dead) {
      const first = this.g.nodeNames[0];
      this.helper = new ModuleWorker(
        this.code,
        (caller) => {
          this.caller = caller?.tid ?? "";
          return this.nk(caller?.node || first) as Record<string, Fn>;
        },
        (level, f, p) => this.log(level, f, p),
      );
    }
    return this.helper;
  }

  load(code = readModuleFile()): void {
    const node = this.g.nodeNames[0];
    this.code = code;
    this.registered = loadModule(code, this.context(node), this.logger, this.nk(node));
    for (const id of this.registered.rpcs.keys()) {
      this.g.rpcs.set(id, ({ node: callNode, user, conn, payload, tid }) => {
        const extra = { userId: user.id, username: user.username, ...(conn ? { sessionId: conn.id } : {}) };
        let out: unknown;
        try {
          out = this.rpcRaw(id, callNode, extra, JSON.stringify(payload), tid);
        } catch (err) {
          return this.rethrow(`rpc ${id}`, err);
        }
        if (out instanceof Promise) return out.then(parseAnswer, (err) => this.rethrow(`rpc ${id}`, err));
        return parseAnswer(out);
      });
    }
  }

  // A refusal thrown as {message, code} keeps its key; anything else is the module's fault.
  private rethrow(where: string, err: unknown): never {
    if (err instanceof ApiError) throw err;
    const e = err as { message?: unknown; code?: unknown } | null;
    if (e && typeof e.message === "string" && keyForm.test(e.message)) {
      fail(e.message, statusByGrpc[typeof e.code === "number" ? e.code : 3] ?? 400);
    }
    this.g.options.log(`error: module: ${where}: ${describe(err)}`);
    return fail("service_unavailable", 500);
  }

  get registeredNames(): { rpcs: string[]; matches: string[]; matchmaker: boolean; rtBefore: string[] } {
    return {
      rpcs: [...this.registered.rpcs.keys()],
      matches: [...this.registered.matches.keys()],
      matchmaker: this.registered.matchmakerMatched !== undefined,
      rtBefore: [...this.registered.rtBefore.keys()],
    };
  }

  get matchmakerMatched(): Fn | undefined {
    return this.registered.matchmakerMatched;
  }

  // The module's before-hook for a realtime message ("MatchmakerAdd"), if it registered one.
  rtBefore(name: string): Fn | undefined {
    return this.registered.rtBefore.get(name.toLowerCase());
  }

  // The module's after-hook for a realtime message ("ChannelMessageSend"), if it registered one.
  rtAfter(name: string): Fn | undefined {
    return this.registered.rtAfter.get(name.toLowerCase());
  }

  // ---- matches

  createMatch(name: string, node: string, params: Record<string, unknown>): string {
    const handler = this.registered.matches.get(name);
    if (!handler) throw new Error(`no match handler ${name}`);
    if (this.closing) fail("service_unavailable", 503);
    const id = `${randomUUID()}.${node}`;
    const match = new LiveMatch(id, node, name, handler);
    const init = handler.matchInit(this.context(node, { matchId: id }), this.logger, this.nk(node), params);
    if (!init || init.state === null || init.state === undefined) throw new Error(`${name}: matchInit gave no state`);
    match.state = exported(init.state);
    match.tickRate = Math.max(1, Math.min(60, Number(init.tickRate) || 1));
    match.label = typeof init.label === "string" ? init.label : "";
    this.matches.set(id, match);
    match.timer = setInterval(() => this.loop(match), Math.round(1000 / match.tickRate));
    return id;
  }

  private matchCtx(match: LiveMatch): Record<string, unknown> {
    return this.context(match.node, { matchId: match.id, matchLabel: match.label, matchTickRate: match.tickRate });
  }

  private dispatcher(match: LiveMatch, kicked: RtPresence[]) {
    return {
      broadcastMessage: (
        opCode: number,
        data?: string | null,
        presences?: RtPresence[] | null,
        sender?: RtPresence | null,
        reliable = true,
      ) => {
        const text = JSON.stringify({
          match_data: {
            match_id: match.id,
            ...(sender ? { presence: wirePresence(sender) } : {}),
            op_code: String(opCode),
            ...(data ? { data: Buffer.from(String(data), "utf8").toString("base64") } : {}),
            reliable: reliable !== false,
          },
        });
        const targets = presences
          ? presences.map((p) => match.presences.get(p.sessionId)).filter((t) => t !== undefined)
          : [...match.presences.values()];
        for (const t of targets) t.conn.sendText(text);
      },
      matchKick: (presences: RtPresence[]) => {
        for (const p of presences) {
          const held = match.presences.get(p.sessionId);
          if (!held) continue;
          match.presences.delete(p.sessionId);
          held.conn.matches.delete(match.id);
          this.presenceEvent(match, [], [held.presence]);
          kicked.push(held.presence);
        }
      },
      matchLabelUpdate: (label: string) => {
        match.label = String(label);
      },
    };
  }

  // Calls one handler function; the answer's state replaces the match's, null ends it.
  private call(match: LiveMatch, fn: string, ...args: unknown[]): Record<string, unknown> | null {
    if (match.ended) return null;
    const kicked: RtPresence[] = [];
    let out: Record<string, unknown> | null;
    try {
      out = match.handler[fn](
        this.matchCtx(match),
        this.logger,
        this.nk(match.node),
        this.dispatcher(match, kicked),
        match.tick,
        wrapped(match.state),
        ...args,
      );
    } catch (err) {
      this.g.options.log(`error: module: match ${match.name} ${fn}: ${describe(err)}`);
      out = null;
    }
    if (!out || out.state === null || out.state === undefined) {
      this.end(match);
      return null;
    }
    match.state = exported(out.state);
    if (kicked.length) this.call(match, "matchLeave", kicked);
    return out;
  }

  private loop(match: LiveMatch): void {
    match.tick++;
    const messages = match.inbox;
    match.inbox = [];
    this.call(match, "matchLoop", messages);
  }

  private end(match: LiveMatch): void {
    if (match.ended) return;
    match.ended = true;
    clearInterval(match.timer);
    this.matches.delete(match.id);
    for (const { conn } of match.presences.values()) conn.matches.delete(match.id);
    match.presences.clear();
  }

  private presenceEvent(match: LiveMatch, joins: RtPresence[], leaves: RtPresence[]): void {
    const text = JSON.stringify({
      match_presence_event: {
        match_id: match.id,
        ...(joins.length ? { joins: joins.map(wirePresence) } : {}),
        ...(leaves.length ? { leaves: leaves.map(wirePresence) } : {}),
      },
    });
    // The joiner learns the others from its reply, not from an event.
    const except = joins.length === 1 ? joins[0].sessionId : "";
    for (const { conn } of match.presences.values()) if (conn.id !== except) conn.sendText(text);
  }

  presenceOf(conn: Conn): RtPresence {
    return { userId: conn.userId, sessionId: conn.id, username: conn.username, node: conn.node };
  }

  // Answers the realtime `match` object, or a refusal key with its realtime code.
  join(conn: Conn, matchId: string, metadata: Record<string, string>): object | { refused: string; code: number } {
    const match = this.matches.get(matchId);
    if (!match || match.ended) return { refused: "Match not found", code: 4 };
    const self = this.presenceOf(conn);
    if (match.relayed && !match.presences.has(conn.id)) {
      conn.matches.add(match.id);
      match.presences.set(conn.id, { presence: self, conn });
      this.presenceEvent(match, [self], []);
    } else if (!match.presences.has(conn.id)) {
      const attempt = this.call(match, "matchJoinAttempt", self, { ...metadata });
      if (!attempt) return { refused: "Match not found", code: 4 };
      if (attempt.accept !== true) {
        return { refused: typeof attempt.rejectMessage === "string" ? attempt.rejectMessage : "rejected", code: 5 };
      }
      // One presence per user: an older socket of the same user leaves first.
      for (const [sid, held] of match.presences) {
        if (held.presence.userId === conn.userId) this.leave(held.conn, match.id, sid);
      }
      conn.matches.add(match.id);
      match.presences.set(conn.id, { presence: self, conn });
      this.presenceEvent(match, [self], []);
      // After the reply, as Nakama's match loop would.
      setImmediate(() => {
        if (match.presences.has(conn.id)) this.call(match, "matchJoin", [self]);
      });
    }
    return {
      match_id: match.id,
      authoritative: !match.relayed,
      label: match.label,
      size: match.size,
      presences: [...match.presences.values()].filter((p) => p.conn !== conn).map((p) => wirePresence(p.presence)),
      self: wirePresence(self),
    };
  }

  leave(conn: Conn, matchId: string, sessionId: string = conn.id): void {
    const match = this.matches.get(matchId);
    conn.matches.delete(matchId);
    if (!match) return;
    const held = match.presences.get(sessionId);
    if (!held) return;
    match.presences.delete(sessionId);
    this.presenceEvent(match, [], [held.presence]);
    if (!match.relayed) this.call(match, "matchLeave", [held.presence]);
    else if (match.presences.size === 0) this.end(match);
  }

  // A relayed match made by a client, which joins it at once.
  createRelayed(conn: Conn): object {
    if (this.closing) fail("service_unavailable", 503);
    const match = new LiveMatch(`${randomUUID()}.${conn.node}`, conn.node, "", {});
    this.matches.set(match.id, match);
    return this.join(conn, match.id, {});
  }

  // Match data of a presence: queued for the next tick; from anyone else, dropped as Nakama does.
  data(conn: Conn, matchId: string, opCode: number, data: Buffer, reliable: boolean, to?: string[]): void {
    const match = this.matches.get(matchId);
    if (!match || !match.presences.has(conn.id)) return;
    if (match.relayed) {
      const text = JSON.stringify({
        match_data: {
          match_id: match.id,
          presence: wirePresence(this.presenceOf(conn)),
          op_code: String(opCode),
          ...(data.length ? { data: data.toString("base64") } : {}),
          reliable,
        },
      });
      const wanted = to ? new Set(to) : undefined;
      for (const [sid, held] of match.presences) if (sid !== conn.id && (!wanted || wanted.has(sid))) held.conn.sendText(text);
      return;
    }
    const copy = new Uint8Array(data.length);
    copy.set(data);
    match.inbox.push({
      sender: this.presenceOf(conn),
      opCode,
      data: copy.buffer,
      reliable,
      receiveTimeMs: Date.now(),
    });
  }

  // Matchmaker tokens arrive with the matchmaker; until then no token names a match.
  matchOfToken(_token: string, _userId: string): string | undefined {
    return undefined;
  }

  private dropConn(conn: Conn): void {
    for (const id of [...conn.matches]) this.leave(conn, id);
  }

  signal(matchId: string, data: string): string {
    const match = this.matches.get(matchId);
    if (!match) fail("not_found", 404);
    const out = this.call(match!, "matchSignal", data);
    return out && typeof out.data === "string" ? out.data : "";
  }

  list(limit: number, authoritative: boolean | null, label: string | null, min: number | null, max: number | null, query: string | null) {
    const out: LiveMatch[] = [];
    for (const m of this.matches.values()) {
      if (out.length >= limit) break;
      if (authoritative === false || m.relayed) continue;
      if (label !== null && label !== undefined && m.label !== label) continue;
      if (min !== null && min !== undefined && m.size < min) continue;
      if (max !== null && max !== undefined && m.size > max) continue;
      if (query && !labelPasses(m.label, query)) continue;
      out.push(m);
    }
    return out;
  }

  // Every live match is told the service stops, then ends.
  close(): void {
    this.closing = true;
    this.helper?.close();
    for (const m of [...this.matches.values()]) {
      if (!m.relayed) this.call(m, "matchTerminate", 0);
      this.end(m);
    }
  }

  // ---- nk: the calls of Nakama's runtime the module uses

  nk(node: string): object {
    const known = this.nks.get(node);
    if (known) return known;
    const g = this.g;
    const db = g.store.db;
    const made = {
      uuidv4: () => randomUUID(),
      ...this.accountCalls(),
      ...nkBytes,
      matchCreate: (module: string, params?: Record<string, unknown>) => this.createMatch(module, node, params ?? {}),
      matchGet: (id: string) => {
        const m = this.matches.get(id);
        return m ? this.matchJson(m) : null;
      },
      matchList: (
        limit: number,
        authoritative?: boolean | null,
        label?: string | null,
        min?: number | null,
        max?: number | null,
        query?: string | null,
      ) =>
        this.list(limit, authoritative ?? null, label ?? null, min ?? null, max ?? null, query ?? null).map((m) =>
          this.matchJson(m),
        ),
      matchSignal: (id: string, data: string) => this.signal(id, data),
      ...storageCalls(g.storage),
      notificationSend: (
        userId: string,
        subject: string,
        content: Record<string, unknown>,
        code: number,
        senderId?: string | null,
        persistent?: boolean,
      ) =>
        g.hub.notify(userId, {
          code,
          subject,
          content: JSON.parse(JSON.stringify(content ?? {})),
          ...(senderId ? { senderId } : {}),
          persistent: persistent === true,
        }),
      streamUserJoin: (userId: string, sessionId: string, stream: StreamArg) => {
        const conn = g.hub.connsOf(userId).find((c) => String(c.id) === sessionId);
        if (!conn) throw new Error("session not found");
        g.hub.joinStream(conn, streamOf(stream));
      },
      streamUserLeave: (userId: string, sessionId: string, stream: StreamArg) => {
        const conn = g.hub.connsOf(userId).find((c) => String(c.id) === sessionId);
        if (conn) g.hub.leaveStream(conn, streamOf(stream));
      },
      // The notification stream (mode 0: every socket of a user) and the status stream (mode 1:
      // the user's visible sockets) are listed here.
      streamUserList: (stream: StreamArg) => {
        const s = streamOf(stream);
        if (s.mode === 0) return g.hub.connsOf(s.subject).map((c) => this.presenceOf(c));
        // A direct chat's stream: its channel's members, as Nakama's tracker lists them.
        if (s.mode === 4) {
          const channel = g.hub.channel(`4.${s.subject}.${s.subcontext ?? ""}.`);
          return channel ? [...channel.members.values()].map((m) => this.presenceOf(m.conn)) : [];
        }
        if (s.mode !== 1) return [];
        return g.hub
          .connsOf(s.subject)
          .filter((c) => c.visible)
          .map((c) => ({ ...this.presenceOf(c), status: c.status ?? "" }));
      },
      // Counted over every node of the group, as Nakama's tracker counts over its cluster.
      streamCount: (stream: StreamArg) => g.hub.streamCount(streamOf(stream)),
      // Only the module's own fixed statements, answered from this service's tables.
      sqlQuery: (query: string, args?: unknown[]) => {
        const answer = sqlAnswers[String(query)];
        if (!answer) throw new Error("sqlQuery: this host answers only the module's own statements");
        return answer(g, args ?? []);
      },
      streamSend: (stream: StreamArg, data: string) => {
        g.hub.sendStream(node, streamOf(stream), String(data));
      },
      friendsList: (userId: string, limit = 100, state?: number, cursor?: string) => {
        const page = g.store.listFriends(userId, state, Math.max(1, Math.min(1000, limit)), cursor || undefined);
        return {
          friends: page.rows.map((r) => ({
            user: { userId: r.user.id, username: r.user.username, displayName: r.user.display_name ?? "" },
            state: r.state,
            updateTime: r.update_time,
          })),
          ...(page.cursor ? { cursor: page.cursor } : {}),
        };
      },
      httpRequest: (url: string, method: string, headers?: Record<string, string>, body?: string) =>
        blobRequest(g.blobs, String(url), String(method), headers ?? {}, body ?? ""),
      // Leaderboards as Nakama keeps them for the module: made once by leaderboardCreate (again
      // changes nothing), "set" scores, best first; a board that was never made throws; a
      // player's own record has a rank only on a board made with ranks. The cursor is the offset
      // of the next page.
      leaderboardCreate: (
        id: string,
        _authoritative?: boolean,
        sortOrder = "desc",
        operator = "best",
        _reset?: string | null,
        _metadata?: Record<string, unknown> | null,
        enableRanks?: boolean | null,
      ) => {
        if (!String(id)) throw new TypeError("expects a leaderboard ID string");
        if ((sortOrder !== "desc" && sortOrder !== "descending") || operator !== "set") {
          throw new Error("this host keeps descending leaderboards with the set operator only");
        }
        db.prepare("INSERT OR IGNORE INTO leaderboards (id, enable_ranks, create_time) VALUES (?, ?, ?)").run(String(id), enableRanks === true ? 1 : 0, Date.now());
      },
      leaderboardRecordWrite: (
        id: string,
        ownerId: string,
        username?: string,
        score?: number,
        subscore?: number,
        metadata?: Record<string, unknown> | null,
      ) => {
        if (!boardOf(db, String(id))) throw new Error("error writing leaderboard record: leaderboard not found");
        const now = Date.now();
        db.prepare(
          `INSERT INTO leaderboard_records (leaderboard_id, owner_id, username, score, subscore, metadata, create_time, update_time)
           VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(leaderboard_id, owner_id) DO UPDATE SET username = excluded.username,
           score = excluded.score, subscore = excluded.subscore, metadata = excluded.metadata, update_time = excluded.update_time`,
        ).run(String(id), String(ownerId), String(username ?? ""), Math.trunc(Number(score ?? 0)), Math.trunc(Number(subscore ?? 0)), JSON.stringify(metadata ?? {}), now, now);
        const written = leaderboardRow(db, String(id), String(ownerId))!;
        return boardOf(db, String(id))!.enable_ranks ? written : { ...written, rank: 0 };
      },
      leaderboardRecordsList: (id: string, ownerIds?: string[] | null, limit = 10, cursor = "") => {
        const board = boardOf(db, String(id));
        if (!board) throw new Error("error listing leaderboard records: leaderboard not found");
        const offset = /^\d{1,9}$/.test(String(cursor ?? "")) ? Number(cursor) : 0;
        const size = Math.max(1, Math.min(10000, Number(limit) || 10));
        const rows = db
          .prepare(
            "SELECT * FROM leaderboard_records WHERE leaderboard_id = ? ORDER BY score DESC, subscore DESC, update_time, owner_id LIMIT ? OFFSET ?",
          )
          .all(String(id), size + 1, offset) as LeaderboardRow[];
        const records = rows.slice(0, size).map((r, i) => leaderboardJson(r, offset + i + 1));
        const ownerRecords = (ownerIds ?? [])
          .map((o) => leaderboardRow(db, String(id), String(o)))
          .filter((r) => r !== null)
          .map((r) => (board.enable_ranks ? r : { ...r, rank: 0 }));
        return { records, ownerRecords, ...(rows.length > size ? { nextCursor: String(offset + size) } : {}) };
      },
      usersGetId: (ids: string[]) =>
        ids
          .map((id) => g.store.userById(id))
          .filter((u) => u !== undefined && u !== null)
          .map((u) => ({ userId: u!.id, username: u!.username, displayName: u!.display_name ?? "" })),
    };
    this.nks.set(node, made);
    return made;
  }

  // Nakama's account functions over this service's account store. Password hashing is
  // asynchronous here, so the calls that hash answer promises: only the worker's calls reach them.
  private accountCalls() {
    const g = this.g;
    const refused = (message: string, code: number) => {
      throw { message, code };
    };
    return {
      accountGetId: (userId: string) => {
        const u = g.store.userById(String(userId)) ?? refused("account not found", 5);
        return {
          user: { userId: u.id, username: u.username, displayName: u.display_name ?? "" },
          ...(u.email ? { email: u.email } : {}),
          ...(u.custom_id ? { customId: u.custom_id } : {}),
          devices: g.store.devices(u.id).map((id) => ({ id })),
        };
      },
      // Only checks an existing account's password (`create` false), as the module uses it.
      authenticateEmail: async (email: string, password: string, _username?: string, create = true) => {
        if (create !== false) refused("accounts are made by sign-up here", 12);
        const u = g.store.userByEmail(normalEmail(String(email)));
        const ok = await checkPassword(String(password), u?.password);
        if (!u || !ok) refused("Invalid credentials.", 16);
        return { userId: u!.id, username: u!.username, created: false };
      },
      // Links an address with its password; replacing an existing password ends every other
      // sign-in of the account and its sockets, keeping the one whose call asks.
      linkEmail: async (userId: string, email: string, password: string) => {
        const keep = this.caller;
        const address = normalEmail(String(email));
        if (!isEmail(address)) refused("invalid_email", 3);
        if (!isPassword(String(password))) refused("invalid_password", 3);
        // Where Nakama's bcrypt would store no hash at all.
        if (Buffer.byteLength(String(password)) > 72) refused("password_too_long", 3);
        const owner = g.store.userByEmail(address);
        if (owner && owner.id !== userId) refused("email_taken", 6);
        const u = g.store.userById(String(userId)) ?? refused("account not found", 5);
        const hash = await hashPassword(String(password));
        g.store.setEmail(u.id, address, hash);
        if (u.password) {
          g.store.deleteUserSessions(u.id, keep);
          g.hub.closeUser(u.id, REVOKED_CODE, REVOKED_REASON, keep);
        }
      },
      // Without a token every sign-in of the user ends; with one, that sign-in.
      sessionLogout: (userId: string, token?: string, refreshToken?: string) => {
        if (!token && !refreshToken) return g.store.deleteUserSessions(String(userId));
        const tids: string[] = [];
        if (token) {
          try {
            const { user, claims } = g.authenticate(String(token));
            if (user.id === userId) tids.push(claims.tid);
          } catch {
            // an ended or foreign token: nothing to end
          }
        }
        const refresh = refreshToken ? g.keys.verifyRefresh(String(refreshToken)) : null;
        if (refresh && refresh.uid === userId) tids.push(refresh.tid);
        for (const tid of tids) g.store.deleteSession(tid, String(userId));
      },
      // The socket closes after the answer of the call under way has gone out.
      sessionDisconnect: (sessionId: string) => {
        const conn = g.hub.connById(String(sessionId));
        if (!conn) return;
        setImmediate(() => {
          g.hub.remove(conn);
          conn.close(REVOKED_CODE, REVOKED_REASON);
        });
      },
    };
  }

  matchJson(m: LiveMatch) {
    return { matchId: m.id, authoritative: true, label: m.label, size: m.size, tickRate: m.tickRate, handlerName: m.name };
  }
}

// Nakama's match listing (the lobby's fallback) and the relay's endpoints under the service's
// own address: POST /kest/relay/v1/commands and GET /kest/relay/v1/events, by game token.
export function registerMatchApi(router: Router): void {
  const relayToken = (authorization: string | undefined) => /^Bearer (\S{1,200})$/.exec(authorization ?? "")?.[1] ?? fail("unauthorized", 401);
  router.on("POST", "/kest/relay/v1/commands", (req) => {
    const token = relayToken(req.headers.authorization);
    const command = parseJson(req.body);
    return req.group.runtime?.invoke("relay.command", req.node.name, { token, command });
  });
  router.on("GET", "/kest/relay/v1/events", (req) => {
    const token = relayToken(req.headers.authorization);
    const after = req.query.one("after");
    if (after !== undefined && !/^\d{1,16}$/.test(after)) fail("invalid_request");
    return req.group.runtime?.invoke("relay.events", req.node.name, { token });
  });

  router.on("GET", "/v2/match", (req) => {
    const g = req.group;
    g.authenticate(req.headers.authorization?.replace(/^Bearer /, ""));
    const limit = req.query.int("limit", 1, 100) ?? 1;
    const authoritative = req.query.bool("authoritative") ?? null;
    const min = req.query.int("min_size", 0, 1000) ?? null;
    const max = req.query.int("max_size", 0, 1000) ?? null;
    const label = req.query.one("label") ?? null;
    const query = req.query.one("query") ?? null;
    if (query !== null && query.length > 1024) fail("invalid_request");
    const runtime = g.runtime;
    const matches = runtime ? runtime.list(limit, authoritative, label, min, max, query) : [];
    return {
      matches: matches.map((m) => ({
        match_id: m.id,
        authoritative: true,
        label: m.label,
        size: m.size,
        tick_rate: m.tickRate,
        handler_name: m.name,
      })),
    };
  });
}
