// Build-time settings of the page. Dev and test builds (and any build without the variables)
// talk to the local game service; a release build sets the VITE_KEST_* variables.
import { handedLoopbackPort } from '../csp';

const env = import.meta.env;
// A test launcher may point a dev or test build at its own local service (see csp.ts).
const handedPort = handedLoopbackPort(
  { VITE_KEST_SERVICE_HOST: text(env.VITE_KEST_SERVICE_HOST, '') },
  (globalThis as { kestrelServicePort?: unknown }).kestrelServicePort,
);

function text(value: unknown, fallback: string): string {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

export interface BuildSettings {
  basePath: string;
  host: string;
  port: string;
  tls: boolean;
  serverKey: string;
  nodesUrl: string;
  downloadUrl: string;
}

export const settings: BuildSettings = {
  basePath: text(env.VITE_KEST_BASE_PATH, '/'),
  host: text(env.VITE_KEST_SERVICE_HOST, '127.0.0.1'),
  port: handedPort ?? text(env.VITE_KEST_SERVICE_PORT, '7350'),
  tls: text(env.VITE_KEST_SERVICE_TLS, 'false') === 'true',
  serverKey: text(env.VITE_KEST_SERVER_KEY, 'kestrel-dev-01'),
  nodesUrl: text(env.VITE_KEST_NODES_URL, `http://127.0.0.1:${handedPort ?? '7350'}/nodes.json`),
  downloadUrl: text(env.VITE_KEST_DOWNLOAD_URL, ''),
};
