// Loopback service ports of this e2e worker. A test build's page may reach 127.0.0.1:7350–7399
// and 7450–7499 (ui/csp.ts); each Vitest worker owns a block of ten in each range, so files
// running side by side never share a service. The launcher learns its file's port from
// KEST_SERVICE_PORT (dev/test builds only).
const FIRST = 7350;
const LAST = 7399;
const BLOCK = 10;
// Nakama stacks (KEST_E2E_TARGET=nakama) take P..P+7 downwards from 7490, clear of a developer's
// stacks on 7450 and 7470 and the service suite's on 7460.
const NAKAMA_TOP = 7490;
const NAKAMA_FIRST = 7450;

/** The service the files that support it run against: the Node service, or a Nakama stack. */
export const onNakama = process.env.KEST_E2E_TARGET === 'nakama';

function worker(): number {
  const id = Number(process.env.VITEST_POOL_ID ?? '1');
  return Number.isInteger(id) && id >= 1 ? id : 1;
}

/** The `n`th service port of this worker; port 0 is the one launchers are pointed at. */
export function servicePort(n = 0): number {
  if (!Number.isInteger(n) || n < 0 || n >= BLOCK) throw new Error(`no service port ${n} in a block of ${BLOCK}`);
  const port = FIRST + (worker() - 1) * BLOCK + n;
  if (port > LAST) throw new Error(`worker ${worker()} has no ports left in ${FIRST}–${LAST}`);
  return port;
}

/** The port of this worker's Nakama stack (nginx); the stack itself uses the next seven too. */
export function nakamaPort(): number {
  const port = NAKAMA_TOP - (worker() - 1) * BLOCK;
  if (port < NAKAMA_FIRST) throw new Error(`worker ${worker()} has no Nakama ports left in ${NAKAMA_FIRST}–${NAKAMA_TOP + 9}`);
  return port;
}

/** The port launchers are pointed at: the target's. */
export function launcherServicePort(): number {
  return onNakama ? nakamaPort() : servicePort();
}

/** The base URL of this worker's main service. */
export function serviceBase(): string {
  return `http://127.0.0.1:${launcherServicePort()}`;
}
