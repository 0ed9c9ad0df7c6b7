// Counters that slow down guessing, flooding and spam, and the limits they use.

export type Clock = () => number;

// Fixed-window counters per key; enough to slow down mail flooding and sign-up bursts.
export class RateLimiter {
  private readonly windows = new Map<string, { start: number; count: number }>();

  constructor(
    private readonly max: number,
    private readonly windowMs: number,
  ) {}

  // Counts one attempt; answers false when the key has used up its window.
  take(key: string, now = Date.now()): boolean {
    if (this.windows.size > 10000) this.prune(now);
    let w = this.windows.get(key);
    if (!w || now - w.start >= this.windowMs) {
      w = { start: now, count: 0 };
      this.windows.set(key, w);
    }
    if (w.count >= this.max) return false;
    w.count++;
    return true;
  }

  private prune(now: number): void {
    for (const [key, w] of this.windows) if (now - w.start >= this.windowMs) this.windows.delete(key);
  }
}

// Token buckets per key: a steady rate (`perMinute`) with a small burst on top. A full bucket
// is the same as no bucket, so those are dropped when the map grows.
export class Buckets {
  private readonly buckets = new Map<string, { tokens: number; at: number }>();
  private readonly perMs: number;

  constructor(
    perMinute: number,
    private readonly burst: number,
    private readonly clock: Clock = Date.now,
  ) {
    this.perMs = perMinute / 60_000;
  }

  take(key: string): boolean {
    const now = this.clock();
    if (this.buckets.size > 10000) this.prune(now);
    const b = this.buckets.get(key) ?? { tokens: this.burst, at: now };
    b.tokens = Math.min(this.burst, b.tokens + (now - b.at) * this.perMs);
    b.at = now;
    this.buckets.set(key, b);
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  private prune(now: number): void {
    for (const [key, b] of this.buckets) {
      if (b.tokens + (now - b.at) * this.perMs >= this.burst) this.buckets.delete(key);
    }
  }
}

// Wrong passwords per key (an address and an account): the first `free` cost nothing, each
// later one doubles the wait before the next try, up to `maxMs`. A right password clears it,
// so a stranger's guesses from elsewhere never lock the owner out.
export class Backoff {
  private readonly entries = new Map<string, { fails: number; until: number }>();

  constructor(
    private readonly free: number,
    private readonly baseMs: number,
    private readonly maxMs: number,
    private readonly clock: Clock = Date.now,
  ) {}

  blocked(key: string): boolean {
    const e = this.entries.get(key);
    return e !== undefined && this.clock() < e.until;
  }

  failed(key: string): void {
    const now = this.clock();
    if (this.entries.size > 10000) {
      for (const [k, e] of this.entries) if (now - e.until > this.maxMs) this.entries.delete(k);
    }
    const e = this.entries.get(key) ?? { fails: 0, until: 0 };
    e.fails++;
    if (e.fails >= this.free) e.until = now + Math.min(this.maxMs, this.baseMs * 2 ** (e.fails - this.free));
    this.entries.set(key, e);
  }

  succeeded(key: string): void {
    this.entries.delete(key);
  }
}

export interface Limits {
  bodyBytes: number; // HTTP request bodies
  bulkBodyBytes: number; // bodies of the remote calls that carry map and replay bytes
  socketBytes: number; // one realtime frame
  unsentBytes: number; // data queued for one socket; a reader that falls further behind is dropped
  chatBytes: number; // the UTF-8 text of one chat message
  chatContentBytes: number; // the whole content of one chat message, JSON and all
  statusBytes: number;
  varsBytes: number; // session variables as they sit in the token
  authPerAddress: number; // sign-in attempts per minute
  authFailures: number; // wrong passwords per address and account before the back-off starts
  authBackoffMs: number; // the first wait of the back-off; it doubles up to 15 minutes
  resetPerAddress: number; // per hour
  resetPerEmail: number; // per hour
  chatPerMinute: number; // chat messages per socket and per user
  chatBurst: number;
  rpcPerMinute: number; // remote calls per socket and per user
  rpcBurst: number;
  matchDataPerMinute: number; // match data messages per socket and per user; more are dropped
  matchDataBurst: number;
  joinsPerMinute: number; // channel and match joins per socket and per user
  joinBurst: number;
  channelsPerSocket: number;
  strangerPerHour: number; // direct-chat requests and messages to users who are not friends
  strangerBurst: number;
  notificationsKept: number; // per user; the oldest go first
  notificationsPerFrame: number; // a kept backlog is sent in frames of this many
  overloadLagMs: number; // event-loop lag past which new work is refused
}

export const defaultLimits: Limits = {
  bodyBytes: 256 * 1024,
  bulkBodyBytes: 4 * 1024 * 1024,
  socketBytes: 256 * 1024,
  unsentBytes: 1024 * 1024,
  chatBytes: 2048,
  chatContentBytes: 16 * 1024,
  statusBytes: 2048,
  varsBytes: 2048,
  authPerAddress: 60,
  authFailures: 10,
  authBackoffMs: 1000,
  resetPerAddress: 10,
  resetPerEmail: 3,
  chatPerMinute: 60,
  chatBurst: 10,
  rpcPerMinute: 600,
  rpcBurst: 60,
  matchDataPerMinute: 600,
  matchDataBurst: 60,
  joinsPerMinute: 30,
  joinBurst: 10,
  channelsPerSocket: 50,
  strangerPerHour: 30,
  strangerBurst: 5,
  notificationsKept: 100,
  notificationsPerFrame: 50,
  overloadLagMs: 1000,
};
