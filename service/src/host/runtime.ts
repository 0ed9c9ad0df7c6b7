// Hosts the server module the way Nakama does: loads the same one-file script a Nakama operator
// deploys (src/module) into a context of its own, keeps what its InitModule registers, runs its
// remote calls and hooks (the byte-heavy ones on a worker thread) and its authoritative matches
// (tick, label, presences, signals). The `nk` calls it hands the module are in nk.ts.
// One class on purpose: calls and matches share the module's registry, its closing state and the
// error mapping; loading, the worker's end, a match and the HTTP paths are in files of their own.
import { exported, wrapped } from "./matchstate.js";
import { randomUUID } from "node:crypto";
import { ApiError, describe, fail } from "./errors.js";
import type { Group } from "./context.js";
import { fileAnswer, type FileAnswer } from "./fileanswer.js";
import { nkCalls } from "./nk.js";
import type { Conn } from "./conn.js";
import { labelPasses, LiveMatch, wirePresence, type RtPresence } from "./livematch.js";
import { loadModule, readModuleFile, statusByGrpc, type Fn, type Registered } from "./moduleload.js";
import { ModuleWorker, WORKER_RPCS } from "./workerclient.js";

// The lobby's room stream, as the module sends on it.
export const LOBBY_STREAM = { mode: 100, label: "lobby.rooms" };

const keyForm = /^[a-z][a-z0-9_]{2,40}$/;

const parseAnswer = (out: unknown): unknown => (typeof out === "string" && out !== "" ? JSON.parse(out) : {});

export class Runtime {
  readonly matches = new Map<string, LiveMatch>();
  private registered: Registered = { rpcs: new Map(), matches: new Map(), before: new Map(), rtBefore: new Map(), rtAfter: new Map() };
  // What the host's own settings give the module (config, nodes, relays, announcement, limits),
  // as an operator of a Nakama cluster writes it into runtime.env.
  private hostEnv: Record<string, string> = {};
  private readonly nks = new Map<string, Record<string, Fn>>();
  private closing = false;
  private code = "";
  private helper?: ModuleWorker;
  // The sign-in of the module's remote call under way, which a password change keeps.
  private caller = "";
  get callerTid(): string {
    return this.caller;
  }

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

  // The module's own remote call that runs on the worker: its payload text goes there unread.
  readsOwnPayload(id: string): boolean {
    return WORKER_RPCS.has(id) && this.registered.rpcs.has(id);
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

  // A module RPC that answers a file (the map paths): its bytes, read where the call ran.
  async invokeFile(id: string, node: string, payload: string): Promise<FileAnswer> {
    const fn = this.registered.rpcs.get(id);
    if (!fn) return fail("not_found", 404);
    if (this.closing) return fail("service_unavailable", 503);
    const ctx = this.context(node);
    try {
      if (WORKER_RPCS.has(id)) return (await this.worker().call(id, { node, tid: "" }, ctx, payload, true)) as FileAnswer;
      return fileAnswer(String(fn(ctx, this.logger, this.nk(node), payload)));
    } catch (err) {
      return this.rethrow(`rpc ${id}`, err);
    }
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
        this.g.blobs.dir,
      );
    }
    return this.helper;
  }

  load(code = readModuleFile()): void {
    const node = this.g.nodeNames[0];
    this.code = code;
    this.registered = loadModule(code, this.context(node), this.logger, this.nk(node));
    for (const id of this.registered.rpcs.keys()) {
      this.g.rpcs.set(id, ({ node: callNode, user, conn, payload, payloadText, tid }) => {
        const extra = { userId: user.id, username: user.username, ...(conn ? { sessionId: conn.id } : {}) };
        let out: unknown;
        try {
          out = this.rpcRaw(id, callNode, extra, payloadText ?? JSON.stringify(payload), tid);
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

  // ---- nk: the calls of Nakama's runtime the module uses (nk.ts), one object a node

  nk(node: string): object {
    let made = this.nks.get(node);
    if (!made) this.nks.set(node, (made = nkCalls(this.g, this, node)));
    return made;
  }


  matchJson(m: LiveMatch) {
    return { matchId: m.id, authoritative: true, label: m.label, size: m.size, tickRate: m.tickRate, handlerName: m.name };
  }
}
