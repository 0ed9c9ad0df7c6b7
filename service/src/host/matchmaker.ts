import { randomUUID } from "node:crypto";
import { describe as describeError, fail } from "./errors.js";
import type { Group } from "./context.js";
import type { Conn } from "./conn.js";
import { beforeRt, SocketError, socketOps } from "./realtime.js";
import { parseTicketQuery, QueryError, scoreTicket, type FieldValue, type TicketQuery } from "./ticketquery.js";
import { isPlainObject, isWellFormed, shape } from "./validate.js";

// Nakama's matchmaker as this host runs it (server/matchmaker_process.go, default settings):
// the module's before-hook may rewrite a ticket; each run, every ticket still active searches
// the pool with its query and counts, and the module's matched hook makes the room.

// Nakama's defaults: matchmaker.max_tickets (per session) and matchmaker.max_intervals.
const MAX_TICKETS = 3;
const MAX_INTERVALS = 2;
// This host's own bounds on what a client sends.
const MAX_QUERY = 1024;
const MAX_PROPERTIES = 16;
const MAX_COUNT = 100;

// Realtime error codes (rtapi.Error): what Nakama's pipeline answers a refused ticket with.
const RUNTIME_EXCEPTION = 0;
const BAD_INPUT = 3;

interface AddBody {
  min_count?: number;
  max_count?: number;
  query?: string;
  string_properties?: Record<string, unknown>;
  numeric_properties?: Record<string, unknown>;
  count_multiple?: number;
}

interface Held {
  id: string;
  conn: Conn;
  query: TicketQuery;
  min: number;
  max: number;
  multiple: number;
  stringProperties: Record<string, string>;
  numericProperties: Record<string, number>;
  fields: Map<string, FieldValue>;
  seq: number;
  intervals: number;
  active: boolean;
}

// A matchmaker_add as a client may send it: types and sizes, before anything reads it.
function readAdd(body: unknown): AddBody {
  const p = shape(body, {
    min_count: "integer?",
    max_count: "integer?",
    query: "string?",
    string_properties: "object?",
    numeric_properties: "object?",
    count_multiple: "integer?",
  });
  const strings = Object.entries(p.string_properties ?? {});
  const numbers = Object.entries(p.numeric_properties ?? {});
  if ((p.query ?? "").length > MAX_QUERY || strings.length + numbers.length > MAX_PROPERTIES) fail("invalid_request");
  for (const [k, v] of strings) {
    if (typeof v !== "string" || k.length > 64 || v.length > 256 || !isWellFormed(v) || v.includes("\0")) fail("invalid_request");
  }
  for (const [k, v] of numbers) if (typeof v !== "number" || !Number.isFinite(v) || k.length > 64) fail("invalid_request");
  return p;
}

// The camelCase envelope Nakama hands a before-hook (protojson, unset fields present).
const toEnvelope = (p: AddBody) => ({
  matchmakerAdd: {
    minCount: p.min_count ?? 0,
    maxCount: p.max_count ?? 0,
    query: p.query ?? "",
    stringProperties: { ...p.string_properties },
    numericProperties: { ...p.numeric_properties },
    countMultiple: p.count_multiple ?? null,
  },
});

// The hook's answer read back the way protojson reads it: either field naming.
function fromEnvelope(out: Record<string, unknown>): AddBody {
  const m = out.matchmakerAdd ?? out.matchmaker_add;
  if (!isPlainObject(m)) throw new SocketError("Could not complete runtime Before function.", 7);
  const pick = (camel: string, snake: string) => (m[camel] !== undefined ? m[camel] : m[snake]);
  const unset = (v: unknown) => (v === null ? undefined : v);
  try {
    return readAdd({
      min_count: unset(pick("minCount", "min_count")),
      max_count: unset(pick("maxCount", "max_count")),
      query: unset(pick("query", "query")),
      string_properties: unset(pick("stringProperties", "string_properties")),
      numeric_properties: unset(pick("numericProperties", "numeric_properties")),
      count_multiple: unset(pick("countMultiple", "count_multiple")),
    });
  } catch {
    throw new SocketError("Could not complete runtime Before function.", 7);
  }
}

export class Matchmaker {
  private readonly tickets = new Map<string, Held>();
  private readonly timer: NodeJS.Timeout;
  private seq = 0;

  constructor(
    private readonly g: Group,
    intervalMs: number,
  ) {
    this.timer = setInterval(() => this.run(), intervalMs);
    this.timer.unref();
    g.hub.onRemove.push((conn) => this.dropConn(conn));
  }

  // Nakama's own checks of a ticket (pipeline_matchmaker.go, matchmaker.go), then the pool.
  add(conn: Conn, p: AddBody): string {
    const min = p.min_count ?? 0;
    const max = p.max_count ?? 0;
    const multiple = p.count_multiple ?? 1;
    if (min < 2) throw new SocketError("Invalid minimum count, must be >= 2", BAD_INPUT);
    if (max < min) throw new SocketError("Invalid maximum count, must be >= minimum count", BAD_INPUT);
    if (max > MAX_COUNT) fail("invalid_request");
    if (p.count_multiple !== undefined) {
      if (multiple < 1) throw new SocketError("Invalid count multiple, must be >= 1", BAD_INPUT);
      if (min % multiple !== 0) throw new SocketError("Invalid count multiple for minimum count, must divide", BAD_INPUT);
      if (max % multiple !== 0) throw new SocketError("Invalid count multiple for maximum count, must divide", BAD_INPUT);
    }
    let query: TicketQuery;
    try {
      query = parseTicketQuery(p.query || "*");
    } catch (err) {
      if (err instanceof QueryError) throw new SocketError("Error adding to matchmaker", RUNTIME_EXCEPTION);
      throw err;
    }
    let held = 0;
    for (const t of this.tickets.values()) if (t.conn === conn) held++;
    if (held >= MAX_TICKETS) throw new SocketError("Error adding to matchmaker", RUNTIME_EXCEPTION);
    const stringProperties = { ...(p.string_properties as Record<string, string>) };
    const numericProperties = { ...(p.numeric_properties as Record<string, number>) };
    const fields = new Map<string, FieldValue>();
    for (const [k, v] of Object.entries({ ...stringProperties, ...numericProperties })) fields.set("properties." + k, v);
    const id = randomUUID();
    this.tickets.set(id, {
      id,
      conn,
      query,
      min,
      max,
      multiple,
      stringProperties,
      numericProperties,
      fields,
      seq: ++this.seq,
      intervals: 0,
      active: true,
    });
    return id;
  }

  remove(conn: Conn, ticket: string): void {
    if (!ticket) throw new SocketError("Invalid matchmaker ticket", BAD_INPUT);
    const held = this.tickets.get(ticket);
    if (!held || held.conn !== conn) fail("Matchmaker ticket not found");
    this.tickets.delete(ticket);
  }

  private dropConn(conn: Conn): void {
    for (const held of [...this.tickets.values()]) if (held.conn === conn) this.tickets.delete(held.id);
  }

  // One pass of Nakama's process: each active ticket (oldest first here; Nakama's order is a
  // map's) takes the tickets its query finds, best score then oldest, that find it back (as
  // with matchmaker.rev_precision), whose counts fit and which come from other sessions. A
  // ticket whose min and max are equal searches only in its first pass; later it waits to be
  // found.
  run(): void {
    const pool = [...this.tickets.values()];
    const selected = new Set<Held>();
    const groups: Held[][] = [];
    const finds = (from: Held, to: Held) => scoreTicket(from.query, to.fields) >= 0;
    for (const t of pool) {
      if (!t.active || selected.has(t)) continue;
      t.intervals++;
      const last = t.intervals >= MAX_INTERVALS || t.min === t.max;
      if (last) t.active = false;
      const hits = pool
        .filter((h) => h !== t && !selected.has(h) && h.conn !== t.conn && h.min >= t.min && h.max <= t.max)
        .map((h) => ({ h, score: scoreTicket(t.query, h.fields) }))
        .filter((x) => x.score >= 0)
        .sort((a, b) => b.score - a.score || a.h.seq - b.h.seq)
        .map((x) => x.h);
      const combos: Held[][] = [];
      for (const [i, h] of hits.entries()) {
        if (!finds(h, t)) continue;
        let combo = combos.find(
          (c) => c.length + 2 <= t.max && c.every((e) => e.conn !== h.conn && finds(h, e) && finds(e, h)),
        );
        if (combo) combo.push(h);
        else combos.push((combo = [h]));
        const size = combo.length + 1;
        if (size !== t.max && !(last && size >= t.min && i === hits.length - 1)) continue;
        const group = [...combo, t];
        if (group.some((e) => e.min > size || e.max < size || size % e.multiple !== 0)) continue;
        combos.splice(combos.indexOf(combo), 1);
        for (const e of group) selected.add(e);
        groups.push(group);
        break;
      }
    }
    for (const group of groups) {
      for (const h of group) this.tickets.delete(h.id);
      this.matched(group);
    }
  }

  private matched(held: Held[]): void {
    const runtime = this.g.runtime;
    const hook = runtime?.matchmakerMatched;
    const node = held[0].conn.node;
    let matchId = "";
    if (hook) {
      const entries = held.map((h) => ({
        presence: runtime!.presenceOf(h.conn),
        properties: { ...h.stringProperties, ...h.numericProperties },
      }));
      try {
        const out = hook(runtime!.context(node), runtime!.logger, runtime!.nk(node), entries);
        if (typeof out === "string") matchId = out;
      } catch (err) {
        this.g.options.log(`error: module: matchmaker matched: ${describeError(err)}`);
      }
    }
    const users = held.map((h) => ({
      presence: { user_id: h.conn.userId, session_id: h.conn.id, username: h.conn.username },
      string_properties: h.stringProperties,
      numeric_properties: h.numericProperties,
    }));
    for (const [i, h] of held.entries()) {
      // Without a match id the page knows ranked games cannot be hosted here.
      h.conn.send({
        matchmaker_matched: { ticket: h.id, ...(matchId ? { match_id: matchId } : {}), users, self: users[i] },
      });
    }
  }

  close(): void {
    clearInterval(this.timer);
  }
}

socketOps.set("matchmaker_add", (call) => {
  const { group: g, conn, body } = call;
  if (!g.matchmaker) return fail("service_unavailable", 503);
  const sent = readAdd(body);
  const hooked = beforeRt(call, "MatchmakerAdd", toEnvelope(sent));
  const add = hooked ? fromEnvelope(hooked) : sent;
  return { matchmaker_ticket: { ticket: g.matchmaker.add(conn, add) } };
});

socketOps.set("matchmaker_remove", ({ group: g, conn, body }) => {
  const p = shape(body, { ticket: "string" });
  if (!isPlainObject(body) || !g.matchmaker) return fail("service_unavailable", 503);
  g.matchmaker.remove(conn, p.ticket);
  return undefined;
});
