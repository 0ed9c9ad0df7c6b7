// The room's requests: each goes out as a match message and counts as done only once a newer
// state shows its effect; the room's error for its op fails it, and so does silence (after which
// the room is asked for its whole state again).
import { isErrorKey, keyError } from './errors';
import { Op, type RoomState, type Slot } from './roomState';

const REQUEST_MS = 6000;

interface Waiting {
  op: number;
  base: number;
  test: (s: RoomState) => boolean;
  resolve: () => void;
  reject: (e: Error) => void;
  timer: ReturnType<typeof setTimeout>;
}

export type Request = (op: number, payload: object, test: (s: RoomState) => boolean, ms?: number) => Promise<void>;

export function roomRequests(link: {
  send: (op: number, payload: object) => Promise<void>;
  /** The seq of the state the store holds now: only a newer one confirms. */
  seq: () => number;
  /** Asks the room for its state again. */
  sync: () => void;
}) {
  let waiting: Waiting[] = [];

  function settle(w: Waiting, failure?: Error): void {
    clearTimeout(w.timer);
    waiting = waiting.filter((x) => x !== w);
    if (failure) w.reject(failure);
    else w.resolve();
  }

  const request: Request = (op, payload, test, ms = REQUEST_MS) =>
    new Promise((resolve, reject) => {
      const w: Waiting = {
        op,
        base: link.seq(),
        test,
        resolve,
        reject,
        timer: setTimeout(() => {
          settle(w, keyError('request_timeout'));
          link.sync();
        }, ms),
      };
      waiting.push(w);
      link.send(op, payload).catch((failure: unknown) => {
        if (!waiting.includes(w)) return;
        const message = failure instanceof Error ? failure.message : '';
        settle(w, keyError(isErrorKey(message) ? message : 'network_error'));
      });
    });

  /** Settles what a new state shows done. */
  function confirm(s: RoomState): void {
    for (const w of [...waiting]) if (s.seq > w.base && w.test(s)) settle(w);
  }

  /** Settles every request of an op: done, or failed with `failure`. */
  function settleAll(op: number, failure?: Error): void {
    for (const w of waiting.filter((x) => x.op === op)) settle(w, failure);
  }

  /** Fails the oldest request of an op; false when none waits. */
  function failFirst(op: unknown, failure: Error): boolean {
    const w = waiting.find((x) => x.op === op);
    if (w) settle(w, failure);
    return !!w;
  }

  function dispose(): void {
    for (const w of [...waiting]) settle(w, keyError('request_failed'));
  }

  return { request, confirm, settleAll, failFirst, dispose };
}

/** The seat and member requests, each with the state that shows it done. */
export function seatRequests(request: Request, me: () => string, revision: () => number) {
  const anyNewer = () => true;
  const member = (s: RoomState, id: string) => s.members?.find((m) => m.user_id === id);

  function setSlot(slot: number, fields: Partial<Pick<Slot, 'country' | 'color' | 'team' | 'start' | 'difficulty'>>) {
    return request(Op.Slot, { slot, ...fields }, anyNewer);
  }

  function configureSlot(slot: number, kind: 'open' | 'closed' | 'ai', difficulty = 1) {
    return request(Op.SlotConfig, { slot, kind, difficulty }, (s) => s.slots?.[slot]?.kind === kind);
  }

  function takeSlot(slot: number) {
    const id = me();
    return request(Op.TakeSlot, { slot }, (s) => s.slots?.[slot]?.user_id === id);
  }

  function spectate() {
    const id = me();
    return request(Op.Spectate, {}, (s) => member(s, id)?.spectator === true);
  }

  function settings(fields: Record<string, unknown>) {
    return request(Op.Settings, { base_revision: revision(), ...fields }, anyNewer);
  }

  function kick(userId: string) {
    return request(Op.Kick, { user_id: userId }, (s) => !member(s, userId));
  }

  function transferHost(userId: string) {
    return request(Op.TransferHost, { user_id: userId }, (s) => s.host_id === userId);
  }

  return { setSlot, configureSlot, takeSlot, spectate, settings, kick, transferHost };
}
