import { timingSafeEqual } from "node:crypto";
import { ApiError, fail, unauthorized } from "./errors.js";
import type { Conn } from "./conn.js";
import type { Hub } from "./hub.js";
import type { Matchmaker } from "./matchmaker.js";
import type { Runtime } from "./runtime.js";
import { Backoff, Buckets, RateLimiter } from "./limits.js";
import { Load } from "./load.js";
import type { PublicConfig, ServiceOptions } from "./settings.js";
import type { Store, UserRow } from "./store.js";
import { Storage } from "./nkrows.js";
import type { BlobFiles } from "./blobfiles.js";
import type { ServiceNode } from "../wire.js";
import { ACCESS_SECONDS, REFRESH_SECONDS, TokenKeys, type Claims } from "./tokens.js";

export interface RpcCall {
  group: Group;
  node: string;
  user: UserRow;
  tid: string;
  conn?: Conn; // present when the call came over the realtime socket
  payload: unknown;
  // The payload's JSON text as the client sent it, for calls the module reads itself (its map
  // parts): handed on as it is instead of parsed and written again on the event loop.
  payloadText?: string;
}

export type RatedWork = "chat" | "rpc" | "join" | "match";

export type RpcHandler = (call: RpcCall) => unknown | Promise<unknown>;

// State shared by one group of nodes: every node alone, or all of them with --linked.
export class Group {
  readonly rpcs = new Map<string, RpcHandler>();
  readonly authByAddress: RateLimiter;
  readonly authBackoff: Backoff;
  readonly rates: Record<RatedWork, Buckets>;
  readonly strangers: Buckets;
  readonly load: Load;
  nodesDocument: ServiceNode[] = [];
  draining = false;
  runtime?: Runtime; // the server module's host, once loaded
  // The module's "blob:" gateway: map files, pictures and replays in the data folder.
  blobs!: BlobFiles;
  matchmaker?: Matchmaker;
  // Games the server module started since a time (its "games" storage objects).
  gamesSince(since: number): number {
    return this.storage.countSince("games", since);
  }
  private storageRows?: Storage;
  get storage(): Storage {
    return (this.storageRows ??= new Storage(this.store.db));
  }

  constructor(
    readonly options: ServiceOptions,
    readonly store: Store,
    readonly hub: Hub,
    readonly keys: TokenKeys,
    readonly nodeNames: string[],
  ) {
    const l = options.limits;
    this.authByAddress = new RateLimiter(l.authPerAddress, 60_000);
    this.authBackoff = new Backoff(l.authFailures, l.authBackoffMs, 15 * 60_000);
    this.rates = {
      chat: new Buckets(l.chatPerMinute, l.chatBurst),
      rpc: new Buckets(l.rpcPerMinute, l.rpcBurst),
      join: new Buckets(l.joinsPerMinute, l.joinBurst),
      match: new Buckets(l.matchDataPerMinute, l.matchDataBurst),
    };
    this.strangers = new Buckets(l.strangerPerHour / 60, l.strangerBurst);
    this.load = new Load(l.overloadLagMs);
  }

  // Counts one piece of work against the socket's bucket and the user's; refuses past either.
  allow(work: RatedWork, userId: string, connId?: string): void {
    const buckets = this.rates[work];
    if ((connId !== undefined && !buckets.take("s:" + connId)) || !buckets.take("u:" + userId)) {
      fail("rate_limited", 429);
    }
  }

  get linked(): boolean {
    return this.options.linked;
  }

  publicConfig(): PublicConfig {
    const c = this.options.config;
    return {
      min_launcher: c.min_launcher ?? 0,
      allowed_builds: c.allowed_builds ?? [],
      ranked_node: c.ranked_node ?? this.nodeNames[0],
      guest_enabled: c.guest_enabled ?? true,
    };
  }

  // Issues both tokens for a new sign-in.
  signIn(user: UserRow, vars: Record<string, string> | undefined): { token: string; refresh_token: string } {
    const now = Math.floor(Date.now() / 1000);
    const tid = this.store.createSession(user.id, (now + REFRESH_SECONDS) * 1000);
    return this.tokens(user, tid, vars, now);
  }

  tokens(
    user: UserRow,
    tid: string,
    vars: Record<string, string> | undefined,
    now = Math.floor(Date.now() / 1000),
  ): { token: string; refresh_token: string } {
    const base = { tid, uid: user.id, usn: user.username, ...(vars && Object.keys(vars).length ? { vrs: vars } : {}) };
    return {
      token: this.keys.signAccess({ ...base, iat: now, exp: now + ACCESS_SECONDS }),
      refresh_token: this.keys.signRefresh({ ...base, iat: now, exp: now + REFRESH_SECONDS }),
    };
  }

  // A bearer token is good while it verifies, its sign-in has not been revoked and the user exists.
  authenticate(token: string | undefined): { user: UserRow; claims: Claims } {
    if (!token) return unauthorized();
    const claims = this.keys.verifyAccess(token);
    if (!claims || !this.store.sessionAlive(claims.tid, claims.uid)) return unauthorized();
    const user = this.store.userById(claims.uid);
    if (!user) return unauthorized();
    return { user, claims };
  }

  checkServerKey(authorization: string | undefined): void {
    const match = /^Basic ([A-Za-z0-9+/=]+)$/.exec(authorization ?? "");
    const given = Buffer.from(match ? Buffer.from(match[1], "base64").toString("utf8") : "");
    const expected = Buffer.from(this.options.serverKey + ":");
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) {
      throw new ApiError("unauthorized", 401);
    }
  }
}
