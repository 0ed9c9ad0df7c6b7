import { fail } from "./errors.js";
import { jsonBody, type Router } from "./http.js";
import { isEmail, normalEmail, shape } from "./validate.js";

// The product's own paths and the node documents.
export function registerKest(router: Router): void {
  router.on("GET", "/healthcheck", () => ({}));

  router.on("GET", "/nodes.json", (req) => ({ nodes: req.group.nodesDocument }));

  router.on("GET", "/kest/nodes", (req) => ({ nodes: req.group.nodesDocument, relays: req.group.options.relays }));

  // A draining node answers 503 so that pickers leave it alone.
  router.on("GET", "/kest/ready", (req) => (req.group.draining ? fail("node_draining", 503) : { ready: true }));

  router.on("GET", "/kest/config", (req) => ({ ...req.group.publicConfig(), linked: req.group.linked }));

  router.on("GET", "/kest/stats", (req) => {
    const g = req.group;
    const { online, inGame } = g.hub.counts();
    return {
      online,
      in_game: inGame,
      registered: g.store.registeredCount(),
      games_24h: g.gamesSince(Date.now() - 24 * 3600 * 1000),
      announcement: g.options.announcement,
    };
  });

  // The leaderboard for signed-out visitors: the module's own listing with no caller.
  router.on("GET", "/kest/leaderboard", (req) => {
    const runtime = req.group.runtime;
    if (!runtime) return fail("service_unavailable", 503);
    const queue = req.query.one("queue") ?? "";
    const season = req.query.int("season", 0, 100000) ?? 0;
    const offset = req.query.int("offset", 0, 1000000) ?? 0;
    return runtime.invoke("leaderboard.list", req.node.name, { queue, season, offset, limit: 50 });
  });

  // Same answer for known and unknown addresses; the request is recorded for the operator
  // instead of mailed.
  router.on("POST", "/kest/auth/reset_request", (req) => {
    const g = req.group;
    const body = shape(jsonBody(req), { email: "string" });
    const email = normalEmail(body.email);
    if (!isEmail(email)) fail("invalid_email");
    if (!g.resetByAddress.take(req.address) || !g.resetByEmail.take(email)) fail("rate_limited", 429);
    g.store.addResetRequest(email, req.address, g.store.userByEmail(email)?.id);
    return {};
  });
}
