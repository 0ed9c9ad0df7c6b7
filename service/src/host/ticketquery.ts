// The part of Nakama's matchmaker query language (bluge query strings, server/match_common.go)
// that this host evaluates: "*", and terms `[+|-]field:value` whose value is a bare keyword or
// number, a numeric range (>=, >, <=, <) or a quoted phrase. "+" terms must hold, "-" terms
// must not; bare terms are optional and only raise the score, by which Nakama orders the
// tickets a query finds (then the oldest first). Anything else is refused, not guessed at.

export type FieldValue = string | number;
export type Fields = ReadonlyMap<string, FieldValue>;

interface Term {
  field: string;
  test: (value: FieldValue | undefined) => boolean;
}

export interface TicketQuery {
  all: boolean;
  must: Term[];
  should: Term[];
  not: Term[];
}

export class QueryError extends Error {}

const MAX_TERMS = 32;
// A bare value as bluge's lexer reads it, less what this host does not take: escapes,
// wildcards ("*", "?"), /regular expressions/, boosts and fuzziness.
const bareForm = /^(?![+\-=:<>^~"])[^\s:^~\\*?]+$/;
const regexpForm = /^\/.*\/$/;
const numberForm = /^-?\d+(\.\d+)?$/;
const fieldForm = /^[A-Za-z0-9_]+(\.[A-Za-z0-9_]+)*$/;

// Nakama indexes a string property that reads as a date (RFC 3339 or its shorter forms) as a
// date, so no keyword term ever finds it.
const dateForms = [
  /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/,
  /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[T ]([01]\d|2[0-3]):[0-5]\d:[0-5]\d$/,
  /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d+)?(Z|[+-]\d{2}:\d{2})$/,
];
const isKeyword = (v: FieldValue | undefined): v is string => typeof v === "string" && !dateForms.some((f) => f.test(v));

function keyword(text: string): Term["test"] {
  return (v) => isKeyword(v) && v === text;
}

function range(op: string, n: number): Term["test"] {
  return (v) => typeof v === "number" && (op === ">=" ? v >= n : op === ">" ? v > n : op === "<=" ? v <= n : v < n);
}

export function parseTicketQuery(text: string): TicketQuery {
  const q: TicketQuery = { all: false, must: [], should: [], not: [] };
  if (text === "*") return { ...q, all: true };
  let i = 0;
  const at = () => text[i];
  while (i < text.length) {
    if (at() === " ") {
      i++;
      continue;
    }
    let kind: "must" | "should" | "not" = "should";
    if (at() === "+" || at() === "-") {
      kind = at() === "+" ? "must" : "not";
      i++;
    }
    const colon = text.indexOf(":", i);
    if (colon < 0) throw new QueryError("a term without a field");
    const field = text.slice(i, colon);
    if (!fieldForm.test(field)) throw new QueryError("a field name");
    i = colon + 1;
    let test: Term["test"];
    if (at() === '"') {
      // Read to its end, but it finds nothing: Nakama indexes properties without the term
      // positions a phrase needs (checked on 3.32: `+properties.queue:"1v1"` finds no ticket).
      for (i++; at() !== '"'; i++) {
        if (at() === "\\") i++;
        if (i >= text.length) throw new QueryError("an unterminated quote");
      }
      i++;
      test = () => false;
    } else {
      let end = i;
      while (end < text.length && text[end] !== " ") end++;
      const word = text.slice(i, end);
      i = end;
      const op = /^(>=|<=|>|<)/.exec(word)?.[1];
      if (op) {
        const n = word.slice(op.length);
        if (!numberForm.test(n)) throw new QueryError("a range without a number");
        test = range(op, Number(n));
      } else if (numberForm.test(word)) {
        // A bare number finds the number or the same text, as bluge's query does.
        const n = Number(word);
        test = (v) => v === n || (isKeyword(v) && v === word);
      } else {
        if (!bareForm.test(word) || regexpForm.test(word)) throw new QueryError("an unsupported value");
        test = keyword(word);
      }
    }
    q[kind].push({ field, test });
    if (q.must.length + q.should.length + q.not.length > MAX_TERMS) throw new QueryError("too many terms");
  }
  if (!q.must.length && !q.should.length && !q.not.length) throw new QueryError("an empty query");
  return q;
}

// The query's score for a ticket's fields, or -1 when it does not find the ticket: every "+"
// term and no "-" term holds, and without "+" terms at least one optional term (bluge's
// boolean query with no minimum of optional terms).
export function scoreTicket(q: TicketQuery, fields: Fields): number {
  if (q.all) return 1;
  const holds = (t: Term) => t.test(fields.get(t.field));
  if (q.not.some(holds) || !q.must.every(holds)) return -1;
  const optional = q.should.filter(holds).length;
  if (!q.must.length && q.should.length && !optional) return -1;
  return q.must.length + optional;
}
