import { fail } from "./errors.js";
import { SocketError, socketOps } from "./realtime.js";
import { isPlainObject, shape } from "./validate.js";

// Realtime messages of matches: join (by id, with metadata), leave, and match data.

const MATCH_NOT_FOUND = 4;
const BAD_INPUT = 3;

socketOps.set("match_join", ({ group: g, conn, body }) => {
  const p = shape(body, { match_id: "string?", token: "string?", metadata: "object?" });
  if (!g.runtime) return fail("service_unavailable", 503);
  g.allow("join", conn.userId, conn.id);
  const metadata: Record<string, string> = {};
  for (const [k, v] of Object.entries(p.metadata ?? {})) {
    if (typeof v !== "string" || k.length > 64 || v.length > 256) throw new SocketError("invalid_request", BAD_INPUT);
    metadata[k] = v;
  }
  if (Object.keys(metadata).length > 16) throw new SocketError("invalid_request", BAD_INPUT);
  const id = p.match_id ?? g.runtime.matchOfToken(p.token ?? "", conn.userId);
  if (!id) throw new SocketError("Match not found", MATCH_NOT_FOUND);
  if (id.length > 128) throw new SocketError("Invalid match ID", BAD_INPUT);
  const joined = g.runtime.join(conn, id, metadata);
  if ("refused" in joined) throw new SocketError(joined.refused, joined.code);
  return { match: joined };
});

socketOps.set("match_create", ({ group: g, conn, body }) => {
  shape(body, { name: "string?" });
  if (!g.runtime) return fail("service_unavailable", 503);
  g.allow("join", conn.userId, conn.id);
  return { match: g.runtime.createRelayed(conn) };
});

socketOps.set("match_leave", ({ group: g, conn, body }) => {
  const p = shape(body, { match_id: "string" });
  g.runtime?.leave(conn, p.match_id);
  return undefined;
});

// No answer, as in Nakama: data that is not understood is dropped here, and what the match
// cannot read it refuses itself.
socketOps.set("match_data_send", ({ group: g, conn, body }) => {
  if (!isPlainObject(body) || typeof body.match_id !== "string") return undefined;
  const op = typeof body.op_code === "number" ? body.op_code : Number(body.op_code);
  if (!Number.isSafeInteger(op)) return undefined;
  // Each message can make a room send its whole state to every member: a flood is cut here.
  g.allow("match", conn.userId, conn.id);
  const data = typeof body.data === "string" ? Buffer.from(body.data, "base64") : Buffer.alloc(0);
  // Presences name the receivers of relayed data; authoritative matches ignore them, as Nakama.
  const to = Array.isArray(body.presences)
    ? body.presences.flatMap((p) => (isPlainObject(p) && typeof p.session_id === "string" ? [p.session_id] : []))
    : [];
  g.runtime?.data(conn, body.match_id, op, data, body.reliable !== false, to.length ? to : undefined);
  return undefined;
});
