// One open realtime socket: what it sends, holds back under pressure and closes with.
import { randomUUID } from "node:crypto";
import type { WebSocket } from "ws";

export interface Presence {
  user_id: string;
  session_id: string;
  username: string;
  persistence?: boolean;
  status?: string;
}

export interface StreamId {
  mode: number;
  subject?: string;
  subcontext?: string;
  label?: string;
}

// One open realtime socket of one user.
export class Conn {
  readonly id = randomUUID();
  visible: boolean;
  status: string | undefined; // the published status text while visible
  readonly channels = new Set<string>();
  readonly follows = new Set<string>();
  readonly streams = new Set<string>();
  readonly matches = new Set<string>(); // ids of the matches this socket is in
  closed = false;
  // Set by the socket's owner: what to do with a reader that fell too far behind.
  overflow: () => void = () => {};
  // Stream lines waiting for the hub's fan-out to give this socket its turn; whatever is sent to
  // the socket directly goes after them, so it still sees everything in the order it was sent.
  private later: Buffer[] = [];
  private laterBytes = 0;
  private laterKeys = new Map<string, number>(); // a held line's key -> its place in `later`

  constructor(
    readonly userId: string,
    public username: string,
    readonly node: string,
    readonly tid: string,
    private readonly ws: WebSocket,
    appearOnline: boolean,
    private readonly maxUnsent = Infinity,
  ) {
    this.visible = appearOnline;
    this.status = appearOnline ? "" : undefined;
  }

  presence(withStatus = false): Presence {
    const p: Presence = { user_id: this.userId, session_id: this.id, username: this.username };
    if (withStatus && this.status) p.status = this.status;
    return p;
  }

  send(message: object): void {
    this.sendText(JSON.stringify(message));
  }

  sendText(text: string): void {
    if (this.later.length > 0) this.sendLater();
    this.write(text);
  }

  // A reader whose unsent data would pass the bound is dropped rather than buffered for:
  // one stalled client must not grow the service without end.
  private write(text: string | Buffer): void {
    if (this.closed || this.ws.readyState !== this.ws.OPEN) return;
    if (this.ws.bufferedAmount + text.length > this.maxUnsent) {
      this.overflow();
      return;
    }
    this.ws.send(text, { binary: false });
  }

  // Holds a line (UTF-8 text, encoded once for every socket) for the fan-out, within the same
  // bound (what the socket has not taken yet counts when the lines are written); a line with the
  // key of one still held takes its place, so a socket that waits long gets the newest state of
  // a thing once, not every state it missed. Answers whether the socket now waits for a turn
  // (it held nothing before).
  hold(text: Buffer, key?: string): boolean {
    if (this.closed) return false;
    const at = key === undefined ? undefined : this.laterKeys.get(key);
    const replaced = at === undefined ? 0 : this.later[at].length;
    if (this.laterBytes - replaced + text.length > this.maxUnsent) {
      this.overflow();
      return false;
    }
    this.laterBytes += text.length - replaced;
    if (at !== undefined) {
      this.later[at] = text;
      return false;
    }
    if (key !== undefined) this.laterKeys.set(key, this.later.length);
    this.later.push(text);
    return this.later.length === 1;
  }

  sendLater(): void {
    const texts = this.later;
    this.later = [];
    this.laterBytes = 0;
    this.laterKeys.clear();
    // The frames leave in one write rather than a system call each (ws keeps its socket private).
    const socket = (this.ws as unknown as { _socket?: { cork?: () => void; uncork?: () => void } })._socket;
    socket?.cork?.();
    for (const text of texts) this.write(text);
    socket?.uncork?.();
  }

  close(code: number, reason: string): void {
    this.ws.close(code, reason);
  }
}
