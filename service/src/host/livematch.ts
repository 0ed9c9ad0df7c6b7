// An authoritative (or client-relayed) match as the host keeps it, and the match listing's query.
import { parseTicketQuery, QueryError, scoreTicket, type FieldValue } from "./ticketquery.js";
import type { Conn } from "./conn.js";
import type { Fn } from "./moduleload.js";
import { isPlainObject } from "./validate.js";

export interface RtPresence {
  userId: string;
  sessionId: string;
  username: string;
  node: string;
}

export const wirePresence = (p: RtPresence) => ({ user_id: p.userId, session_id: p.sessionId, username: p.username });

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
export function labelPasses(label: string, query: string): boolean {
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
