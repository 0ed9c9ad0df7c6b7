// Keeping live connections served when there is more work than the machine can do: realtime
// work waits in one queue that pings skip, and while the event loop lags or the queue is long,
// new work is refused with "service_unavailable" instead of starving everyone.

const TICK_MS = 100;
const HOLD_MS = 1000; // a lag spike counts as overload for this long
const MAX_QUEUED = 5000;
const PER_TURN = 64; // tasks run before I/O (pings among it) gets its turn again

export class Load {
  private readonly tasks: (() => void)[] = [];
  private head = 0;
  private scheduled = false;
  private overloadedUntil = 0;
  private readonly timer: NodeJS.Timeout;

  constructor(lagMs: number) {
    let expected = Date.now() + TICK_MS;
    // The first tick also waits for the start-up's own work (opening the database, loading the
    // module), which is no live work falling behind.
    let started = false;
    this.timer = setInterval(() => {
      const now = Date.now();
      if (started && now - expected > lagMs) this.overloadedUntil = now + HOLD_MS;
      started = true;
      expected = now + TICK_MS;
    }, TICK_MS);
    this.timer.unref();
  }

  get queued(): number {
    return this.tasks.length - this.head;
  }

  get overloaded(): boolean {
    return this.queued > MAX_QUEUED || Date.now() < this.overloadedUntil;
  }

  // Runs the task after the work queued before it, a few at a time between I/O turns.
  push(task: () => void): void {
    this.tasks.push(task);
    if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(this.run);
    }
  }

  stop(): void {
    clearInterval(this.timer);
  }

  private readonly run = (): void => {
    const end = Math.min(this.tasks.length, this.head + PER_TURN);
    while (this.head < end) {
      const task = this.tasks[this.head];
      this.head++;
      task();
    }
    if (this.head >= this.tasks.length) {
      this.tasks.length = 0;
      this.head = 0;
      this.scheduled = false;
    } else {
      if (this.head > 4096) {
        this.tasks.splice(0, this.head);
        this.head = 0;
      }
      setImmediate(this.run);
    }
  };
}
