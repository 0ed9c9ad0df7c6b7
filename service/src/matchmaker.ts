import { randomUUID } from "node:crypto";
import { describe as describeError, fail } from "./errors.js";
import type { Group } from "./context.js";
import type { Conn } from "./hub.js";
import { socketOps } from "./realtime.js";
import { isPlainObject, isWellFormed, shape } from "./validate.js";

// The matchmaker Nakama runs natively, as this host runs it: tickets of equal queue and build
// group by rating within a window that widens while they wait; the module's matched hook
// makes the room.

export interface Ticket {
  id: string;
  userId: string;
  queue: string;
  build: string;
  rating: number;
  since: number;
}

export const GROUP_SIZE: Record<string, number> = { "1v1": 2, "2v2": 4 };

// Rating distance a ticket accepts after waiting `ms`: 100, then 50 more every 5 s, up to 1000.
export const ratingWindow = (ms: number): number => Math.min(1000, 100 + 50 * Math.floor(Math.max(0, ms) / 5000));

// Groups the oldest tickets first: each takes the closest ratings within the wider window of
// the two tickets, so a long wait on either side lets a distant rating in.
export function formGroups(tickets: Ticket[], now: number): Ticket[][] {
  const groups: Ticket[][] = [];
  const taken = new Set<string>();
  const byAge = [...tickets].sort((a, b) => a.since - b.since);
  for (const t of byAge) {
    if (taken.has(t.id)) continue;
    const size = GROUP_SIZE[t.queue];
    if (!size) continue;
    const fits = byAge
      .filter(
        (c) =>
          c !== t &&
          !taken.has(c.id) &&
          c.userId !== t.userId &&
          c.queue === t.queue &&
          c.build === t.build &&
          Math.abs(c.rating - t.rating) <= Math.max(ratingWindow(now - t.since), ratingWindow(now - c.since)),
      )
      .sort((a, b) => Math.abs(a.rating - t.rating) - Math.abs(b.rating - t.rating) || a.since - b.since);
    if (fits.length < size - 1) continue;
    const group = [t, ...fits.slice(0, size - 1)];
    for (const g of group) taken.add(g.id);
    groups.push(group);
  }
  return groups;
}

interface Held extends Ticket {
  conn: Conn;
  stringProperties: Record<string, string>;
  numericProperties: Record<string, number>;
}

export class Matchmaker {
  private readonly tickets = new Map<string, Held>();
  private readonly timer: NodeJS.Timeout;

  constructor(
    private readonly g: Group,
    intervalMs: number,
  ) {
    this.timer = setInterval(() => this.run(Date.now()), intervalMs);
    this.timer.unref();
    g.hub.onRemove.push((conn) => this.dropConn(conn));
  }

  add(conn: Conn, body: unknown): string {
    const p = shape(body, {
      min_count: "integer",
      max_count: "integer",
      query: "string",
      string_properties: "object?",
      numeric_properties: "object?",
    });
    if (p.min_count < 2 || p.max_count < p.min_count || p.max_count > 100 || p.query.length > 256) fail("invalid_request");
    const strings: Record<string, string> = {};
    for (const [k, v] of Object.entries(p.string_properties ?? {})) {
      if (typeof v !== "string" || k.length > 32 || v.length > 64 || !isWellFormed(v)) fail("invalid_request");
      strings[k] = v as string;
    }
    const numbers: Record<string, number> = {};
    for (const [k, v] of Object.entries(p.numeric_properties ?? {})) {
      if (typeof v !== "number" || !Number.isFinite(v) || k.length > 32) fail("invalid_request");
      numbers[k] = v as number;
    }
    if (Object.keys(strings).length + Object.keys(numbers).length > 16) fail("invalid_request");
    if (!GROUP_SIZE[strings.queue ?? ""]) fail("invalid_queue");
    if (!strings.build) fail("build_mismatch");
    // One search per user: a new ticket replaces the old one.
    for (const held of this.tickets.values()) if (held.userId === conn.userId) this.tickets.delete(held.id);
    const id = randomUUID();
    this.tickets.set(id, {
      id,
      userId: conn.userId,
      queue: strings.queue,
      build: strings.build,
      rating: typeof numbers.rating === "number" ? numbers.rating : 1500,
      since: Date.now(),
      conn,
      stringProperties: strings,
      numericProperties: numbers,
    });
    return id;
  }

  remove(conn: Conn, ticket: string): void {
    const held = this.tickets.get(ticket);
    if (!held || held.userId !== conn.userId) fail("Matchmaker ticket not found");
    this.tickets.delete(ticket);
  }

  private dropConn(conn: Conn): void {
    for (const held of [...this.tickets.values()]) if (held.conn === conn) this.tickets.delete(held.id);
  }

  run(now: number): void {
    for (const group of formGroups([...this.tickets.values()], now)) {
      const held = group.map((t) => this.tickets.get(t.id)!);
      for (const h of held) this.tickets.delete(h.id);
      this.matched(held);
    }
  }

  private matched(held: Held[]): void {
    const runtime = this.g.runtime;
    const hook = runtime?.matchmakerMatched;
    const node = held[0].conn.node;
    const entries = held.map((h) => ({
      presence: runtime!.presenceOf(h.conn),
      properties: { ...h.stringProperties, ...h.numericProperties },
    }));
    let matchId = "";
    if (hook) {
      try {
        const out = hook(runtime!.context(node), runtime!.logger, runtime!.nk(node), entries);
        if (typeof out === "string") matchId = out;
      } catch (err) {
        this.g.options.log(`error: module: matchmaker matched: ${describeError(err)}`);
      }
    }
    const users = held.map((h) => ({
      presence: { user_id: h.userId, session_id: h.conn.id, username: h.conn.username },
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

socketOps.set("matchmaker_add", ({ group: g, conn, body }) => {
  if (!g.matchmaker) return fail("service_unavailable", 503);
  return { matchmaker_ticket: { ticket: g.matchmaker.add(conn, body) } };
});

socketOps.set("matchmaker_remove", ({ group: g, conn, body }) => {
  const p = shape(body, { ticket: "string" });
  if (!isPlainObject(body) || !g.matchmaker) return fail("service_unavailable", 503);
  g.matchmaker.remove(conn, p.ticket);
  return undefined;
});
