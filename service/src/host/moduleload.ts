// Loads the server module's one-file script the way Nakama's JavaScript runtime does and keeps
// what its InitModule registers.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

export const MODULE_FILE = fileURLToPath(new URL("../../module/kestrel.js", import.meta.url));

/* eslint-disable @typescript-eslint/no-explicit-any */
export type Fn = (...args: any[]) => any;
/* eslint-enable @typescript-eslint/no-explicit-any */

export interface Registered {
  rpcs: Map<string, Fn>;
  matches: Map<string, Record<string, Fn>>;
  matchmakerMatched?: Fn;
  // Before-hooks of Nakama's API calls, by the call's name ("AuthenticateEmail", "WriteStorageObjects").
  before: Map<string, Fn>;
  // Realtime before-hooks by message name, lower-cased as Nakama keys them.
  rtBefore: Map<string, Fn>;
  // Realtime after-hooks by message name, lower-cased as Nakama keys them.
  rtAfter: Map<string, Fn>;
}

export function readModuleFile(): string {
  try {
    return readFileSync(MODULE_FILE, "utf8");
  } catch (err) {
    throw new Error(`the server module ${MODULE_FILE} is missing; run "npm run build" in service/ (${String(err)})`);
  }
}

// Runs the module's script in a fresh context that holds only the language's own globals, as
// Nakama's JavaScript runtime does, and calls its InitModule.
export function loadModule(code: string, ctx: object, logger: object, nk: object, file = "kestrel.js"): Registered {
  const sandbox = vm.createContext({});
  new vm.Script(code, { filename: file }).runInContext(sandbox);
  const init = (sandbox as { InitModule?: Fn }).InitModule;
  if (typeof init !== "function") throw new Error(`${file}: no InitModule`);
  const found: Registered = { rpcs: new Map(), matches: new Map(), before: new Map(), rtBefore: new Map(), rtAfter: new Map() };
  init(ctx, logger, nk, {
    // Nakama looks RPC ids up in lower case.
    registerRpc: (id: string, fn: Fn) => found.rpcs.set(String(id).toLowerCase(), fn),
    registerMatch: (name: string, handler: Record<string, Fn>) => found.matches.set(name, handler),
    registerMatchmakerMatched: (fn: Fn) => (found.matchmakerMatched = fn),
    registerBeforeWriteStorageObjects: (fn: Fn) => found.before.set("WriteStorageObjects", fn),
    registerBeforeDeleteStorageObjects: (fn: Fn) => found.before.set("DeleteStorageObjects", fn),
    registerRtBefore: (id: string, fn: Fn) => found.rtBefore.set(String(id).toLowerCase(), fn),
    registerRtAfter: (id: string, fn: Fn) => found.rtAfter.set(String(id).toLowerCase(), fn),
    registerBeforeAuthenticateEmail: (fn: Fn) => found.before.set("AuthenticateEmail", fn),
    registerBeforeLinkEmail: (fn: Fn) => found.before.set("LinkEmail", fn),
    registerBeforeAuthenticateDevice: (fn: Fn) => found.before.set("AuthenticateDevice", fn),
    registerBeforeUpdateAccount: (fn: Fn) => found.before.set("UpdateAccount", fn),
  });
  return found;
}

// gRPC codes to HTTP statuses as Nakama's gateway maps them (grpc-gateway's HTTPStatusFromCode).
export const statusByGrpc: Record<number, number> = {
  1: 499,
  2: 500,
  3: 400,
  4: 504,
  5: 404,
  6: 409,
  7: 403,
  8: 429,
  9: 400,
  10: 409,
  11: 400,
  12: 501,
  13: 500,
  14: 503,
  15: 500,
  16: 401,
};
