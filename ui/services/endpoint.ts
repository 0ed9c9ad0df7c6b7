// The current service endpoint, the one service client bound to it, and the extra "/kest/" paths.
import { Client } from '@heroiclabs/nakama-js';
import { settings } from './settings';

export interface Endpoint {
  host: string;
  port: string;
  ssl: boolean;
  serverKey: string;
}

const REQUEST_TIMEOUT_MS = 10_000;

export const endpoint: Endpoint = {
  host: settings.host,
  port: settings.port,
  ssl: settings.tls,
  serverKey: settings.serverKey,
};

function baseOf(e: Endpoint): string {
  const defaultPort = e.ssl ? '443' : '80';
  return `${e.ssl ? 'https' : 'http'}://${e.host}${e.port === defaultPort ? '' : `:${e.port}`}`;
}

let base = baseOf(endpoint);

export type ClientFactory = (e: Endpoint) => Client;

// Session refresh stays off in the client: the session store refreshes on its own terms.
const defaultFactory: ClientFactory = (e) =>
  new Client(e.serverKey, e.host, e.port, e.ssl, REQUEST_TIMEOUT_MS, false);

let factory = defaultFactory;
let current: Client | null = null;

/** The client of the current endpoint; always read it afresh, it changes with the endpoint. */
export function client(): Client {
  current ??= factory(endpoint);
  return current;
}

/** Tests put a fake client in place; without an argument the real one comes back. */
export function setClientFactory(f?: ClientFactory): void {
  factory = f ?? defaultFactory;
  current = null;
}

export function baseUrl(): string {
  return base;
}

/** Moves the endpoint to a node address ("http(s)://host[:port]") and builds a new client. */
export function useNodeUrl(url: string): void {
  const u = new URL(url);
  endpoint.host = u.hostname;
  endpoint.ssl = u.protocol === 'https:';
  endpoint.port = u.port || (endpoint.ssl ? '443' : '80');
  base = u.origin;
  current = null;
}

/** Back to the build-time endpoint (tests and a fresh page start here). */
export function resetEndpoint(): void {
  endpoint.host = settings.host;
  endpoint.port = settings.port;
  endpoint.ssl = settings.tls;
  endpoint.serverKey = settings.serverKey;
  base = baseOf(endpoint);
  current = null;
}

async function kestRequest<T>(path: string, init: RequestInit = {}): Promise<T> {
  const res = await fetch(base + path, {
    ...init,
    headers: { 'Content-Type': 'application/json' },
  });
  if (!res.ok) throw res;
  return (await res.json()) as T;
}

export interface ServerConfig {
  min_launcher?: number;
  allowed_builds?: string[];
  ranked_node?: string;
  linked?: boolean;
  guest_enabled?: boolean;
}

export const kest = {
  config: () => kestRequest<ServerConfig>('/kest/config'),
  stats: <T = unknown>() => kestRequest<T>('/kest/stats'),
  leaderboard: <T = unknown>(queue: string, season = 0, offset = 0) =>
    kestRequest<T>(
      `/kest/leaderboard?queue=${encodeURIComponent(queue)}&season=${season}&offset=${offset}`,
    ),
  resetRequest: (email: string) =>
    kestRequest<unknown>('/kest/auth/reset_request', {
      method: 'POST',
      body: JSON.stringify({ email }),
    }),
  thumbUrl: (sha256: string) => `${base}/kest/maps/thumb?sha256=${sha256}&cors=1`,
};

/** Streams a file of the service; `progress` gets the running byte count after every chunk. */
export async function downloadServerFile(
  path: string,
  progress?: (got: number) => void,
): Promise<Uint8Array> {
  const res = await fetch(base + path);
  if (!res.ok || !res.body) throw res;
  const reader = res.body.getReader();
  const chunks: Uint8Array[] = [];
  let got = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    got += value.byteLength;
    progress?.(got);
  }
  const out = new Uint8Array(got);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.byteLength;
  }
  return out;
}
