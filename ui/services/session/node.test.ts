import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { serve, settle } from '../fake-fetch';
import { settings } from '../settings';
import type { ServiceNode } from '../wire';
import { NODE_KEY, PREFERRED_NODE_KEY, useNodeStore, useSessionStore } from './index';

const a: ServiceNode = { name: 'a', url: 'http://a.test' };
const b: ServiceNode = { name: 'b', url: 'http://b.test' };

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('the node in use', () => {
  it('starts at the build-time endpoint', () => {
    setActivePinia(createPinia());
    expect(useNodeStore().baseUrl).toBe('http://127.0.0.1:7350');
  });

  it('sets the endpoint from a node address', () => {
    setActivePinia(createPinia());
    const s = useNodeStore();
    const before = s.client();
    s.use({ name: 'n', url: 'https://n.test' });
    expect(s.endpoint).toMatchObject({ host: 'n.test', port: '443', ssl: true, base: 'https://n.test' });
    const after = s.client();
    expect(after).not.toBe(before);
    expect(s.client()).toBe(after);
    s.use({ name: 'n', url: 'http://n.test:7351' });
    expect(s.endpoint).toMatchObject({ host: 'n.test', port: '7351', ssl: false, base: 'http://n.test:7351' });
    expect(s.client()).not.toBe(after);
    expect(sessionStorage.getItem(NODE_KEY)).toBe('n');
  });
});

describe('a service port handed over by a test launcher', () => {
  it('moves the build-time endpoint and the nodes document of a loopback build', async () => {
    vi.resetModules();
    vi.stubGlobal('kestrelServicePort', 7361);
    const fresh = await import('../settings');
    const { buildTimeEndpoint } = await import('../endpoint');
    expect(fresh.settings).toMatchObject({ host: '127.0.0.1', port: '7361' });
    expect(fresh.settings.nodesUrl).toBe('http://127.0.0.1:7361/nodes.json');
    expect(buildTimeEndpoint().base).toBe('http://127.0.0.1:7361');
    vi.resetModules();
  });
});

describe('start-up choice', () => {
  const doc = settings.nodesUrl;

  function store() {
    setActivePinia(createPinia());
    return useNodeStore();
  }

  it('keeps the build-time endpoint when the document lists nothing', async () => {
    serve({});
    const s = store();
    await settle(s.pickNode());
    expect(s.node).toBe('');
    expect(s.baseUrl).toBe('http://127.0.0.1:7350');
  });

  it('honours the per-launch node even when drained, and skips relays then', async () => {
    const drained = { ...b, state: 'draining' };
    sessionStorage.setItem(NODE_KEY, 'b');
    const fetchMock = serve({
      [doc]: { nodes: [a, drained] },
      'http://a.test/kest/ready': [200],
      'http://b.test/kest/ready': [200],
      'http://b.test/kest/nodes': { nodes: [a, drained], relays: [{ id: 'r', gateway: 'ws://r.test', region: 'eu' }] },
    });
    const s = store();
    await settle(s.pickNode());
    expect(s.node).toBe('b');
    expect(s.baseUrl).toBe('http://b.test');
    expect(s.relays).toHaveLength(1);
    expect(fetchMock.mock.calls.some(([u]) => String(u).startsWith('http://r.test'))).toBe(false);
  });

  it('falls back from an unreachable preferred node to the fastest, and runs once', async () => {
    localStorage.setItem(PREFERRED_NODE_KEY, 'b');
    const fetchMock = serve({
      [doc]: { nodes: [a, b] },
      'http://a.test/kest/ready': [200],
      'http://b.test/kest/ready': [503],
    });
    const s = store();
    await settle(Promise.all([s.pickNode(), s.pickNode()]));
    await settle(s.pickNode());
    expect(s.node).toBe('a');
    expect(sessionStorage.getItem(NODE_KEY)).toBe('a');
    expect(fetchMock.mock.calls.filter(([u]) => u === doc)).toHaveLength(1);
  });

  it('without an earlier choice, picks the fastest node of the nearest relay region', async () => {
    const eu = { ...a, region: 'eu' };
    const us = { ...b, region: 'us' };
    serve(
      {
        [doc]: { nodes: [eu, us] },
        'http://a.test/kest/ready': [200],
        'http://b.test/kest/ready': [200],
        'http://a.test/kest/nodes': {
          nodes: [eu, us],
          relays: [
            { id: 'r-eu', gateway: 'wss://eu.relay', region: 'eu' },
            { id: 'r-us', gateway: 'wss://us.relay', region: 'us' },
          ],
        },
        'https://eu.relay': [200],
        'https://us.relay': [200],
      },
      { 'http://a.test/kest/ready': 5, 'http://b.test/kest/ready': 50, 'https://eu.relay': 80, 'https://us.relay': 20 },
    );
    const s = store();
    await settle(s.pickNode());
    expect(s.node).toBe('b');
    expect(await s.relayLatency()).toEqual({ 'r-eu': expect.any(Number), 'r-us': expect.any(Number) });
  });
});

describe('a start-up that keeps the build-time endpoint', () => {
  const here = { name: 'here', url: 'http://127.0.0.1:7350' };

  it.each([
    ['its address', [b, here], 'here'],
    ['another address', [a, b], ''],
  ])('without the nodes document, names it after the node at %s in its own list', async (_, listed, named) => {
    serve({ [settings.nodesUrl]: ['fail'], 'http://127.0.0.1:7350/kest/nodes': { nodes: listed, relays: [] } });
    setActivePinia(createPinia());
    const s = useNodeStore();
    await settle(s.pickNode());
    expect(s.node).toBe('');
    await settle(s.refreshNodes());
    expect([s.node, s.baseUrl, s.nodes]).toEqual([named, 'http://127.0.0.1:7350', listed]);
    expect(sessionStorage.getItem(NODE_KEY)).toBe(named || null);
  });

  it.each([
    ['its address', [b, here], 'here'],
    ['another address', [a, b], ''],
  ])('when no listed node answers in time, names it after the one at %s', async (_, listed, named) => {
    const silent = Object.fromEntries(listed.map((n) => [`${n.url}/kest/ready`, ['hang' as const]]));
    serve({ [settings.nodesUrl]: { nodes: listed }, ...silent });
    setActivePinia(createPinia());
    const s = useNodeStore();
    await settle(s.pickNode());
    expect([s.node, s.baseUrl]).toEqual([named, 'http://127.0.0.1:7350']);
  });
});

describe('switching nodes', () => {
  it('fails with "room_unavailable" for an unknown node and asks one question at a time', async () => {
    setActivePinia(createPinia());
    const session = useSessionStore();
    const s = useNodeStore();
    await expect(session.switchNode('nowhere')).rejects.toThrow('room_unavailable');
    const first = s.confirmSwitch('a');
    const second = s.confirmSwitch('b');
    expect(await first).toBe(false);
    expect(s.switchAsk?.node).toBe('b');
    s.switchAsk!.answer(true);
    expect(await second).toBe(true);
    expect(s.switchAsk).toBeNull();
    session.dispose();
  });
});
