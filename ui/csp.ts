// The service sources of the page's content security policy, fixed at build time: a release
// build allows exactly its configured service; dev and test builds two ranges of loopback ports,
// so that end-to-end files can each run their own local service side by side, and a dev launcher
// can reach a local Nakama stack (`make nakama-up` listens on 7450 unless told otherwise).

export interface CspEnv {
  VITE_KEST_SERVICE_HOST?: string;
  VITE_KEST_SERVICE_PORT?: string;
  VITE_KEST_SERVICE_TLS?: string;
}

/** Inclusive loopback port ranges: the Node service's e2e blocks, then the Nakama stacks'. */
export const LOOPBACK_RANGES: readonly (readonly [number, number])[] = [
  [7350, 7399],
  [7450, 7499],
];

function inLoopbackRange(port: number): boolean {
  return LOOPBACK_RANGES.some(([first, last]) => port >= first && port <= last);
}

/** The origins (http and ws, or https and wss) the page may reach its service at. */
export function serviceOrigins(env: CspEnv): string[] {
  const host = env.VITE_KEST_SERVICE_HOST;
  if (host) {
    const tls = env.VITE_KEST_SERVICE_TLS === 'true';
    const port = env.VITE_KEST_SERVICE_PORT || (tls ? '443' : '80');
    return [`${tls ? 'https' : 'http'}://${host}:${port}`, `${tls ? 'wss' : 'ws'}://${host}:${port}`];
  }
  const out: string[] = [];
  for (const [first, last] of LOOPBACK_RANGES) {
    for (let port = first; port <= last; port++) {
      out.push(`http://127.0.0.1:${port}`, `ws://127.0.0.1:${port}`);
    }
  }
  return out;
}

/** Fills the policy's placeholders: %KEST_SERVICE% (connect) and %KEST_SERVICE_IMG% (images). */
export function fillPolicy(html: string, env: CspEnv): string {
  const origins = serviceOrigins(env);
  const images = origins.filter((o) => o.startsWith('http'));
  return html.replace('%KEST_SERVICE_IMG%', images.join(' ')).replace('%KEST_SERVICE%', origins.join(' '));
}

/**
 * The service port a dev or test launcher handed the page at run time (window.kestrelServicePort),
 * if this build has no configured service and the port is one the policy above lets it reach;
 * otherwise null, and the build-time port stands.
 */
export function handedLoopbackPort(env: CspEnv, handed: unknown): string | null {
  if (env.VITE_KEST_SERVICE_HOST) return null;
  if (typeof handed !== 'number' || !Number.isInteger(handed)) return null;
  if (!inLoopbackRange(handed)) return null;
  return String(handed);
}
