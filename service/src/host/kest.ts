import type { Group } from "./context.js";
import { fail } from "./errors.js";
import { jsonBody, type Req, type Router } from "./http.js";
import { plainIp } from "./rpchttp.js";

// The settings of this service that the module's product paths read from their runtime
// environment, written as an operator of a Nakama cluster writes them into runtime.env.
export function moduleEnv(g: Group): Record<string, string> {
  const config = g.publicConfig();
  const l = g.options.limits;
  return {
    KEST_MIN_LAUNCHER: String(config.min_launcher),
    KEST_ALLOWED_BUILDS: config.allowed_builds.join(","),
    KEST_RANKED_NODE: config.ranked_node,
    KEST_GUEST_ENABLED: String(config.guest_enabled),
    KEST_LINKED: String(g.linked),
    KEST_NODES: JSON.stringify(g.nodesDocument),
    KEST_RELAYS: JSON.stringify(g.options.relays),
    ...(g.options.announcement ? { KEST_ANNOUNCEMENT: JSON.stringify(g.options.announcement) } : {}),
    KEST_RESET_PER_ADDRESS: String(l.resetPerAddress),
    KEST_RESET_PER_EMAIL: String(l.resetPerEmail),
  };
}

// A product path answered by the module's RPC of the same name, called as the reverse proxy in
// front of Nakama calls it: no user, the query's parameters and the client's address in the context.
function viaModule(id: string, body: (req: Req) => object = () => ({})) {
  return (req: Req) => {
    const runtime = req.group.runtime;
    if (!runtime) return fail("service_unavailable", 503);
    return runtime.invoke(id, req.node.name, body(req), { queryParams: req.query.lists(), clientIp: plainIp(req.address) });
  };
}

// The product's own paths and the node documents.
export function registerKest(router: Router): void {
  router.on("GET", "/healthcheck", () => ({}));

  router.on("GET", "/nodes.json", viaModule("kest.nodes_json"));

  router.on("GET", "/kest/nodes", viaModule("kest.nodes"));

  // A draining node answers 503 so that pickers leave it alone.
  const ready = viaModule("kest.ready");
  router.on("GET", "/kest/ready", (req) => (req.group.draining ? fail("node_draining", 503) : ready(req)));

  router.on("GET", "/kest/config", viaModule("kest.config"));

  router.on("GET", "/kest/stats", viaModule("kest.stats"));

  // The leaderboard for signed-out visitors: "leaderboard.list" with no caller.
  router.on("GET", "/kest/leaderboard", viaModule("kest.leaderboard"));

  // Same answer for known and unknown addresses; the request is recorded for the operator
  // instead of mailed.
  router.on("POST", "/kest/auth/reset_request", viaModule("kest.reset_request", (req) => jsonBody(req) as object));
}
