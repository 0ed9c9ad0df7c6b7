// The `node` store: the node in use and with it the service endpoint and its client, the known
// nodes and relays, the start-up choice, failover and the switch question. The session store
// drives the connection around a switch (index.ts).
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import type { Client } from '@heroiclabs/nakama-js';
import { buildTimeEndpoint, endpointOf, kestPaths, makeClient, type Endpoint } from '../endpoint';
import {
  fetchNodesDocument,
  fetchServerNodes,
  measureRelays,
  pickByRegion,
  pickFastest,
  probe,
} from '../nodes';
import { settings } from '../settings';
import { readItem, writeItem } from '../storage';
import type { Relay, ServiceNode } from '../wire';

export const NODE_KEY = 'kest.node';
export const PREFERRED_NODE_KEY = 'kest.node.preferred';

const RELAY_CACHE_MS = 300_000;
const HEALTH_PATH = '/healthcheck';
const HEALTH_TIMEOUT_MS = 1500;

export interface SwitchAsk {
  node: string;
  answer: (yes: boolean) => void;
}

export const useNodeStore = defineStore('node', () => {
  /** Name of the node in use; empty while the build-time endpoint is in use. */
  const node = ref('');
  const endpoint = shallowRef<Endpoint>(buildTimeEndpoint());
  const nodes = ref<ServiceNode[]>([]);
  const relays = ref<Relay[]>([]);
  const switchAsk = shallowRef<SwitchAsk | null>(null);

  const baseUrl = computed(() => endpoint.value.base);
  const kest = kestPaths(() => endpoint.value.base);

  let built: { for: Endpoint; client: Client } | null = null;

  /** The client of the endpoint in use; read it afresh, it changes with the node. */
  function client(): Client {
    if (built?.for !== endpoint.value) built = { for: endpoint.value, client: makeClient(endpoint.value) };
    return built.client;
  }

  function named(name: string): ServiceNode | undefined {
    return nodes.value.find((n) => n.name === name);
  }

  /** Makes `n` the node in use: its endpoint, a new client, and the per-launch record. */
  function use(n: ServiceNode): void {
    endpoint.value = endpointOf(n.url);
    node.value = n.name;
    writeItem('session', NODE_KEY, n.name);
  }

  function prefer(name: string): void {
    writeItem('local', PREFERRED_NODE_KEY, name);
  }

  async function refreshNodes(base = baseUrl.value): Promise<void> {
    const doc = await fetchServerNodes(base);
    if (!doc) return;
    if (doc.nodes.length) nodes.value = doc.nodes;
    relays.value = doc.relays;
    nameEndpoint();
  }

  /**
   * When the start-up choice kept the build-time endpoint (no document, or no probe answered in
   * time on a busy page) and that endpoint is a listed node, it is that node: without its name, a
   * room of that node would ask to switch to where the page already is.
   */
  function nameEndpoint(): void {
    if (node.value) return;
    const here = nodes.value.find((n) => endpointOf(n.url).base === endpoint.value.base);
    if (!here) return;
    node.value = here.name;
    writeItem('session', NODE_KEY, here.name);
  }

  let relayCache: { at: number; result: Record<string, number> } | null = null;

  async function relayLatency(): Promise<Record<string, number>> {
    if (relayCache && Date.now() - relayCache.at < RELAY_CACHE_MS) return relayCache.result;
    const result = await measureRelays(relays.value);
    relayCache = { at: Date.now(), result };
    return result;
  }

  async function answers(n: ServiceNode | undefined): Promise<boolean> {
    return n !== undefined && Number.isFinite(await probe(n));
  }

  let picking: Promise<void> | null = null;

  /** The start-up choice, once per page load; later calls wait for the same run. */
  function pickNode(): Promise<void> {
    picking ??= runPick();
    return picking;
  }

  async function runPick(): Promise<void> {
    const listed = await fetchNodesDocument(settings.nodesUrl);
    if (!listed.length) return;
    nodes.value = listed;
    const launchChoice = readItem('session', NODE_KEY);
    const preferred = readItem('local', PREFERRED_NODE_KEY);
    const hadChoice = launchChoice !== '' || preferred !== '';
    let candidate: ServiceNode | null = null;
    for (const name of [launchChoice, preferred]) {
      const n = name ? listed.find((x) => x.name === name) : undefined;
      if (await answers(n)) {
        candidate = n ?? null;
        break;
      }
    }
    candidate ??= await pickFastest(listed);
    if (!candidate) return nameEndpoint();
    await refreshNodes(candidate.url);
    if (!hadChoice && relays.value.length) {
      const byRegion = await pickByRegion(nodes.value, relays.value, await relayLatency());
      if (byRegion) candidate = byRegion;
    }
    use(candidate);
  }

  /** The fastest automatic node other than the one in use. */
  function fastestOther(): Promise<ServiceNode | null> {
    return pickFastest(nodes.value.filter((n) => n.name !== node.value));
  }

  /**
   * Before a later reconnect attempt: stays on a node in use that answers its health check, else
   * moves to the fastest other node while `wanted` still holds.
   */
  async function failover(wanted: () => boolean): Promise<void> {
    const inUse = named(node.value);
    if (inUse && Number.isFinite(await probe(inUse, HEALTH_PATH, HEALTH_TIMEOUT_MS))) return;
    const other = await fastestOther();
    if (other && wanted()) use(other);
  }

  function confirmSwitch(name: string): Promise<boolean> {
    switchAsk.value?.answer(false);
    return new Promise((resolve) => {
      const ask: SwitchAsk = {
        node: name,
        answer: (yes) => {
          if (switchAsk.value === ask) switchAsk.value = null;
          resolve(yes);
        },
      };
      switchAsk.value = ask;
    });
  }

  return {
    node,
    endpoint,
    nodes,
    relays,
    switchAsk,
    baseUrl,
    kest,
    client,
    named,
    use,
    prefer,
    refreshNodes,
    relayLatency,
    pickNode,
    fastestOther,
    failover,
    confirmSwitch,
  };
});
