import { fail } from "./errors.js";
import type { Router } from "./http.js";
import { parseJson } from "./validate.js";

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
