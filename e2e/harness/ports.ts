// Loopback service ports of this e2e worker. A test build's page may reach 127.0.0.1:7350–7399
// (ui/csp.ts); each Vitest worker owns a block of ten, so files running side by side never share
// a service. The launcher learns its file's port from KEST_SERVICE_PORT (dev/test builds only).
const FIRST = 7350;
const LAST = 7399;
const BLOCK = 10;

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

/** The base URL of this worker's main service. */
export function serviceBase(): string {
  return `http://127.0.0.1:${servicePort()}`;
}
