// The module's byte-heavy remote calls (map parts, replays) and those whose `nk` calls wait on
// password hashing run here, on a thread of their own, so the service's event loop keeps
// answering everyone else meanwhile. The module is the same file in a fresh context; every
// `nk` call goes to the main thread, and this thread waits for its answer, as a Nakama
// runtime's call would block its own goroutine.
import { parentPort, receiveMessageOnPort, workerData, type MessagePort } from "node:worker_threads";
import vm from "node:vm";
import { BlobFiles } from "./blobfiles.js";
import { blobRequest } from "./blobs.js";
import { fileAnswer } from "./fileanswer.js";
import { nkBytes } from "./nkbytes.js";

interface Setup {
  code: string;
  file: string;
  calls: MessagePort; // nk calls out, their answers back
  signal: SharedArrayBuffer; // set to 1 by the main thread once an answer is posted
  names: string[]; // the main thread's `nk` calls
  blobDir: string; // the "blob:" gateway's files
}

/* eslint-disable @typescript-eslint/no-explicit-any */
type Fn = (...args: any[]) => any;
/* eslint-enable @typescript-eslint/no-explicit-any */

const setup = workerData as Setup;
const flag = new Int32Array(setup.signal);

let callSeq = 0;

function nkCall(fn: string, args: unknown[]): unknown {
  const seq = ++callSeq;
  Atomics.store(flag, 0, 0);
  setup.calls.postMessage({ seq, fn, args });
  for (;;) {
    // A main thread that never answers (it is closing) fails the call instead of hanging here.
    const waited = Atomics.wait(flag, 0, 0, 60_000);
    Atomics.store(flag, 0, 0);
    for (;;) {
      const reply = receiveMessageOnPort(setup.calls)?.message as { seq: number; value?: unknown; error?: unknown } | undefined;
      if (!reply) break;
      if (reply.seq !== seq) continue; // the late answer of a call that timed out
      if ("error" in reply) throw reply.error;
      return reply.value;
    }
    if (waited === "timed-out") throw { message: "service_unavailable", code: 14 };
  }
}

// Byte and digest calls are pure, and the "blob:" gateway's files are read and written here
// (their disk waits are this thread's, not the event loop's): run here, the rest on the main thread.
const files = new BlobFiles(setup.blobDir);
const local: Record<string, Fn> = {
  ...nkBytes,
  httpRequest: (url: unknown, method: unknown, headers?: Record<string, string>, body?: unknown) =>
    String(url).startsWith("blob:")
      ? blobRequest(files, String(url), String(method), headers ?? {}, body === undefined ? "" : String(body))
      : nkCall("httpRequest", [url, method, headers, body]),
};
const nk = new Proxy(
  {},
  {
    get: (_target, name) => {
      if (typeof name !== "string" || !setup.names.includes(name)) return undefined;
      return local[name] ?? ((...args: unknown[]) => nkCall(name, args));
    },
  },
);

const logger = Object.fromEntries(
  ["info", "warn", "error", "debug"].map((level) => [
    level,
    (format: string, ...params: unknown[]) => parentPort!.postMessage({ log: level, format, params: params.map(String) }),
  ]),
);

// Only the registrations are wanted here: the main thread already ran the module's start-up
// work, so InitModule gets no storage to touch.
const rpcs = new Map<string, Fn>();
const sandbox = vm.createContext({});
new vm.Script(setup.code, { filename: setup.file }).runInContext(sandbox);
// Every other registration (matches, hooks) belongs to the main thread and is ignored here.
const initializer = new Proxy({} as Record<string, Fn>, {
  get: (_target, name) =>
    name === "registerRpc" ? (id: string, fn: Fn) => rpcs.set(String(id).toLowerCase(), fn) : () => undefined,
});
(sandbox as { InitModule: Fn }).InitModule({ env: {} }, logger, {}, initializer);

// A plain copy of what the module threw, so that it crosses to the main thread whole.
function thrown(err: unknown): unknown {
  if (err instanceof Error) return { message: err.message, stack: err.stack };
  return typeof err === "object" && err !== null ? { ...err } : err;
}

parentPort!.on("message", (m: { seq: number; id: string; ctx: object; payload: string; file?: boolean }) => {
  const fn = rpcs.get(m.id);
  try {
    if (!fn) throw { message: "not_found", code: 5 };
    const value: unknown = fn(m.ctx, logger, nk, m.payload);
    if (!m.file) {
      parentPort!.postMessage({ seq: m.seq, value });
      return;
    }
    // A file answer leaves as its bytes, handed over without a copy.
    const file = fileAnswer(String(value));
    parentPort!.postMessage({ seq: m.seq, value: file }, file.parts);
  } catch (err) {
    parentPort!.postMessage({ seq: m.seq, error: thrown(err) });
  }
});
