// Windows of the same user on this machine: only one holds the realtime connection. They talk
// on the "kest.tabs" broadcast channel; without one every window connects on its own.

const TABS_CHANNEL = 'kest.tabs';
const ASK_WAIT_MS = 150;

interface TabMessage {
  kind: 'hello' | 'held' | 'take';
  tab: string;
  user: string;
}

export interface WindowNeeds {
  /** The signed-in user's id; empty when nobody is signed in. */
  userId(): string;
  /** Whether this window has an open socket. */
  holding(): boolean;
  /** Whether this window already gave the connection away. */
  replaced(): boolean;
  /** Another window took the connection. */
  yieldConnection(): void;
}

export interface Windows {
  /** Tells the other windows that this one now holds the connection. */
  announceTake(): void;
  /** Asks the other windows; true when one answers "held" within 150 ms. */
  anotherHolds(): Promise<boolean>;
  close(): void;
}

export function windowChannel(needs: WindowNeeds): Windows {
  const tab = Math.random().toString(36).slice(2);
  const heldWaiters = new Set<() => void>();
  let channel: BroadcastChannel | null = null;
  try {
    channel = typeof BroadcastChannel === 'function' ? new BroadcastChannel(TABS_CHANNEL) : null;
  } catch {
    channel = null;
  }

  function post(kind: TabMessage['kind']): void {
    try {
      channel?.postMessage({ kind, tab, user: needs.userId() } satisfies TabMessage);
    } catch {
      // A closed channel has nobody to tell.
    }
  }

  if (channel) {
    channel.onmessage = (ev: MessageEvent) => {
      const m = ev.data as Partial<TabMessage> | null;
      const user = needs.userId();
      if (!m || m.tab === tab || !user || m.user !== user) return;
      if (m.kind === 'hello' && needs.holding()) post('held');
      else if (m.kind === 'held') for (const w of [...heldWaiters]) w();
      else if (m.kind === 'take' && !needs.replaced()) needs.yieldConnection();
    };
  }

  function anotherHolds(): Promise<boolean> {
    if (!channel) return Promise.resolve(false);
    return new Promise((resolve) => {
      const done = (held: boolean) => {
        clearTimeout(wait);
        heldWaiters.delete(onHeld);
        resolve(held);
      };
      const onHeld = () => done(true);
      const wait = setTimeout(() => done(false), ASK_WAIT_MS);
      heldWaiters.add(onHeld);
      post('hello');
    });
  }

  return {
    announceTake: () => post('take'),
    anotherHolds,
    close: () => {
      channel?.close();
      channel = null;
    },
  };
}
