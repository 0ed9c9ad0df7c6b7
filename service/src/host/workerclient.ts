// The main thread's end of the module worker (moduleworker.ts), and which remote calls run there.
import { fileURLToPath } from "node:url";
import { MessageChannel, Worker, type MessagePort } from "node:worker_threads";
import { ApiError } from "./errors.js";
import type { Fn } from "./moduleload.js";

// The module's remote calls that run on the worker thread (src/host/moduleworker.ts): their pure-JS
// byte work or their waits would otherwise hold every other caller.
export const WORKER_RPCS = new Set([
  "map.chunk",
  "map.download",
  "replay.upload",
  "replay.download",
  "account.change_password",
  "kest.map_file",
  "kest.map_thumb",
  // an operator's map import: its last part checks the file and makes the thumbnail, as map.chunk's does
  "admin.map.import",
]);

// A remote call of the module as the host runs it: where, and for which sign-in.
export interface Caller {
  node: string;
  tid: string;
}

// The main thread's end of the worker: posts remote calls, answers the worker's `nk` calls
// with the runtime's own (awaiting those that answer a promise), one at a time.
export class ModuleWorker {
  private readonly worker: Worker;
  private readonly calls: MessagePort;
  private readonly flag = new Int32Array(new SharedArrayBuffer(4));
  // In the order posted, which is the order the worker runs them: the first is running.
  private readonly pending = new Map<number, { caller: Caller; resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private seq = 0;
  dead = false;

  // `blobDir`: the "blob:" gateway's files, which the worker reads and writes itself.
  constructor(
    code: string,
    nkFor: (caller: Caller | undefined) => Record<string, Fn>,
    log: (level: string, format: string, params: unknown[]) => void,
    blobDir: string,
  ) {
    const { port1, port2 } = new MessageChannel();
    this.calls = port1;
    // The worker offers the module the same calls as the main thread's `nk`, and no others.
    const names = Object.keys(nkFor(undefined)).filter((k) => typeof nkFor(undefined)[k] === "function");
    this.worker = new Worker(fileURLToPath(new URL("./moduleworker.js", import.meta.url)), {
      workerData: { code, file: "kestrel.js", calls: port2, signal: this.flag.buffer, names, blobDir },
      transferList: [port2],
    });
    this.calls.on("message", (m: { seq: number; fn: string; args: unknown[] }) => {
      const running = this.pending.values().next().value;
      void this.answer(nkFor(running?.caller), m);
    });
    this.worker.on("message", (m: { seq?: number; value?: unknown; error?: unknown; log?: string; format?: string; params?: unknown[] }) => {
      if (m.log) return log(m.log, String(m.format), m.params ?? []);
      const p = this.pending.get(m.seq!);
      if (!p) return;
      this.pending.delete(m.seq!);
      if ("error" in m) p.reject(m.error);
      else p.resolve(m.value);
    });
    this.worker.on("error", (err) => this.fail(err));
    this.worker.on("exit", () => this.fail(new Error("the module worker stopped")));
  }

  private async answer(nk: Record<string, Fn>, m: { seq: number; fn: string; args: unknown[] }): Promise<void> {
    let reply: { seq: number; value?: unknown; error?: unknown };
    try {
      const fn = nk[m.fn];
      if (typeof fn !== "function") throw new Error(`nk.${m.fn} is not available`);
      reply = { seq: m.seq, value: await fn(...m.args) };
    } catch (err) {
      // Refusals keep their key and code, as the module would see them from Nakama.
      const e = err as { message?: unknown; code?: unknown } | null;
      reply = { seq: m.seq, error: e && typeof e.message === "string" ? { message: e.message, code: e.code } : { message: String(err) } };
    }
    if (this.dead) return;
    this.calls.postMessage(reply);
    Atomics.store(this.flag, 0, 1);
    Atomics.notify(this.flag, 0);
  }

  // `file`: the answer is a file answer, read into bytes on the worker (fileanswer.ts).
  call(id: string, caller: Caller, ctx: object, payload: string, file = false): Promise<unknown> {
    if (this.dead) return Promise.reject(new ApiError("service_unavailable", 503));
    const seq = ++this.seq;
    return new Promise((resolve, reject) => {
      this.pending.set(seq, { caller, resolve, reject });
      this.worker.postMessage({ seq, id, ctx, payload, file });
    });
  }

  private fail(err: unknown): void {
    this.dead = true;
    for (const p of this.pending.values()) p.reject(err);
    this.pending.clear();
  }

  close(): void {
    this.dead = true;
    this.calls.close();
    void this.worker.terminate();
  }
}
