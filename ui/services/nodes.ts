// Server nodes: the nodes document, probes, and the fastest-node and region choices.
import type { Relay, ServiceNode } from './wire';
import { fetchJson, timedFetch } from './http';

const NODE_URL = /^https?:\/\/[^/?#\s]+$/;
const DOCUMENT_TIMEOUT_MS = 3000;
const PROBE_TIMEOUT_MS = 1500;
const READY_PATH = '/kest/ready';
const ROUNDS = 3;

function validNodeUrl(url: unknown): url is string {
  return typeof url === 'string' && NODE_URL.test(url);
}

function validNodes(list: unknown): ServiceNode[] {
  if (!Array.isArray(list)) return [];
  return list.filter(
    (n): n is ServiceNode =>
      typeof n === 'object' && n !== null && typeof n.name === 'string' && validNodeUrl(n.url),
  );
}

/** The text after the first "." of a match id, or empty. */
export function nodeOfMatch(matchId: string): string {
  const dot = matchId.indexOf('.');
  return dot < 0 ? '' : matchId.slice(dot + 1);
}

/** The display name of a node in a locale: its label there, else its name. */
export function nodeLabel(n: ServiceNode, locale: string): string {
  return n.label?.[locale] || n.name;
}

function getJson(url: string, cache: RequestCache, timeoutMs: number): Promise<unknown> {
  return fetchJson(url, { cache, timeoutMs });
}

/** The nodes of the nodes document; empty on any failure. */
export async function fetchNodesDocument(url: string): Promise<ServiceNode[]> {
  try {
    const body = (await getJson(url, 'no-cache', DOCUMENT_TIMEOUT_MS)) as { nodes?: unknown };
    return validNodes(body?.nodes);
  } catch {
    return [];
  }
}

interface ServerNodes {
  nodes: ServiceNode[];
  relays: Relay[];
}

/** A node's own view of the nodes and relays; nothing on any failure. */
export async function fetchServerNodes(base: string): Promise<ServerNodes | null> {
  try {
    const body = (await getJson(`${base}/kest/nodes`, 'no-store', DOCUMENT_TIMEOUT_MS)) as {
      nodes?: unknown;
      relays?: unknown;
    };
    if (typeof body !== 'object' || body === null) return null;
    const relays = Array.isArray(body.relays) ? (body.relays as Relay[]) : [];
    return { nodes: validNodes(body.nodes), relays };
  } catch {
    return null;
  }
}

async function rounds(
  url: string,
  init: RequestInit,
  timeoutMs: number,
  counts: (res: Response) => boolean,
): Promise<number> {
  let best = Infinity;
  for (let i = 0; i < ROUNDS; i++) {
    const started = performance.now();
    try {
      if (!(await timedFetch(url, { ...init, timeoutMs }, counts))) break;
      best = Math.min(best, performance.now() - started);
    } catch {
      break;
    }
  }
  return best;
}

/** The best of up to three round trips to a node, in ms; Infinity when none counted. */
export function probe(n: ServiceNode, path = READY_PATH, timeoutMs = PROBE_TIMEOUT_MS): Promise<number> {
  return rounds(n.url + path, { cache: 'no-store' }, timeoutMs, (r) => r.ok || r.status === 404);
}

function automatic(n: ServiceNode): boolean {
  return n.state === undefined || n.state === 'normal';
}

/** The node with the smallest finite probe; the earlier one on a tie. */
export async function pickFastest(list: readonly ServiceNode[]): Promise<ServiceNode | null> {
  const candidates = list.filter(automatic);
  const times = await Promise.all(candidates.map((n) => probe(n)));
  let best: ServiceNode | null = null;
  let bestTime = Infinity;
  times.forEach((t, i) => {
    if (t < bestTime) {
      bestTime = t;
      best = candidates[i] ?? null;
    }
  });
  return best;
}

/** Round-trip times to the relays' gateways, by relay id, finite ones only. */
export async function measureRelays(list: readonly Relay[]): Promise<Record<string, number>> {
  const measured = await Promise.all(
    list.map(async (r) => {
      if (typeof r.gateway !== 'string' || r.gateway === '') return [r.id, Infinity] as const;
      const url = r.gateway.replace(/^ws/, 'http');
      const t = await rounds(url, { mode: 'no-cors', cache: 'no-store' }, PROBE_TIMEOUT_MS, () => true);
      return [r.id, t] as const;
    }),
  );
  const out: Record<string, number> = {};
  for (const [id, t] of measured) if (Number.isFinite(t)) out[id] = Math.round(t);
  return out;
}

/** The fastest node of the region of the nearest relay; nothing without one. */
export async function pickByRegion(
  list: readonly ServiceNode[],
  relays: readonly Relay[],
  latency: Readonly<Record<string, number>>,
): Promise<ServiceNode | null> {
  let nearest: Relay | null = null;
  let nearestTime = Infinity;
  for (const r of relays) {
    const t = latency[r.id];
    if (t !== undefined && t < nearestTime) {
      nearest = r;
      nearestTime = t;
    }
  }
  if (!nearest?.region) return null;
  const region = nearest.region;
  return pickFastest(list.filter((n) => n.region === region));
}
