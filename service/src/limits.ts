// Fixed-window counters per key; enough to slow down password guessing and mail flooding.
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

export interface Limits {
  bodyBytes: number; // HTTP request bodies
  socketBytes: number; // one realtime frame
  chatBytes: number; // one chat message content
  statusBytes: number;
  authPerAddress: number; // per minute
  authPerAccount: number; // per minute
  resetPerAddress: number; // per hour
  resetPerEmail: number; // per hour
}

export const defaultLimits: Limits = {
  bodyBytes: 256 * 1024,
  socketBytes: 256 * 1024,
  chatBytes: 2048,
  statusBytes: 2048,
  authPerAddress: 60,
  authPerAccount: 10,
  resetPerAddress: 10,
  resetPerEmail: 3,
};
