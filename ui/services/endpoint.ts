// Service endpoints, the client built for one, and the extra "/kest/" paths. Which endpoint is in
// use is the node store's (session/node.ts); nothing here remembers it.
import type { Client } from '@heroiclabs/nakama-js';
import { nakama } from './nakama';
import { settings } from './settings';
import { fetchJson } from './http';

export interface Endpoint {
  host: string;
  port: string;
  ssl: boolean;
  serverKey: string;
  /** The base URL of the extra HTTP paths. */
  base: string;
}

const REQUEST_TIMEOUT_MS = 10_000;

/** The endpoint of the build-time settings. */
export function buildTimeEndpoint(): Endpoint {
  const { host, port, tls: ssl, serverKey } = settings;
  const defaultPort = ssl ? '443' : '80';
  const base = `${ssl ? 'https' : 'http'}://${host}${port === defaultPort ? '' : `:${port}`}`;
  return { host, port, ssl, serverKey, base };
}

/** The endpoint of a node address ("http(s)://host[:port]"), with the build-time server key. */
export function endpointOf(url: string): Endpoint {
  const u = new URL(url);
  const ssl = u.protocol === 'https:';
  return {
    host: u.hostname,
    port: u.port || (ssl ? '443' : '80'),
    ssl,
    serverKey: settings.serverKey,
    base: u.origin,
  };
}

export type ClientFactory = (e: Endpoint) => Client;

// Session refresh stays off in the client: the session store refreshes on its own terms.
const defaultFactory: ClientFactory = (e) =>
  new (nakama().Client)(e.serverKey, e.host, e.port, e.ssl, REQUEST_TIMEOUT_MS, false);

let factory = defaultFactory;

export function makeClient(e: Endpoint): Client {
  return factory(e);
}

/** Tests put a fake client in place; without an argument the real one comes back. */
export function setClientFactory(f?: ClientFactory): void {
  factory = f ?? defaultFactory;
}

function kestRequest<T>(base: string, path: string, init: RequestInit = {}): Promise<T> {
  return fetchJson<T>(base + path, { ...init, headers: { 'Content-Type': 'application/json' } });
}

export interface ServerConfig {
  min_launcher?: number;
  allowed_builds?: string[];
  ranked_node?: string;
  linked?: boolean;
  guest_enabled?: boolean;
  /** Queues with a map pool for ranked rooms; an older service leaves it out. */
  ranked_queues?: string[];
}

/** The extra paths of the service at the base URL that `base` answers when called. */
export function kestPaths(base: () => string) {
  return {
    config: () => kestRequest<ServerConfig>(base(), '/kest/config'),
    stats: <T = unknown>() => kestRequest<T>(base(), '/kest/stats'),
    leaderboard: <T = unknown>(queue: string, season = 0, offset = 0) =>
      kestRequest<T>(
        base(),
        `/kest/leaderboard?queue=${encodeURIComponent(queue)}&season=${season}&offset=${offset}`,
      ),
    resetRequest: (email: string) =>
      kestRequest<unknown>(base(), '/kest/auth/reset_request', {
        method: 'POST',
        body: JSON.stringify({ email }),
      }),
    thumbUrl: (sha256: string) => `${base()}/kest/maps/thumb?sha256=${sha256}&cors=1`,
    download: (path: string, progress?: (got: number) => void) =>
      downloadServerFile(base() + path, progress),
  };
}

/** Streams a file; `progress` gets the running byte count after every chunk. */
async function downloadServerFile(url: string, progress?: (got: number) => void): Promise<Uint8Array> {
  const res = await fetch(url);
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
