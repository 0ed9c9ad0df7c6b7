import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { baseUrl, endpoint, resetEndpoint, useNodeUrl } from './endpoint';
import { fetchNodesDocument, nodeOfMatch, pickFastest, probe, type ServiceNode } from './nodes';
import { NODE_KEY, PREFERRED_NODE_KEY, useSessionStore } from './session';
import { settings } from './settings';

type Reply = number | 'fail' | 'hang';

/**
 * Serves each URL from its list of replies in turn (the last one repeats), each after its cost in
 * ms of fake time (10 unless given).
 */
function serve(routes: Record<string, Reply[] | object>, costs: Record<string, number> = {}) {
  vi.useFakeTimers();
  vi.spyOn(performance, 'now').mockImplementation(() => Date.now());
  const seen: Record<string, number> = {};
  const fetchMock = vi.fn((input: string, init?: RequestInit) => {
    const url = String(input);
    const route = routes[url];
    const i = (seen[url] = (seen[url] ?? 0) + 1) - 1;
    if (route === undefined) return Promise.reject(new TypeError('Failed to fetch'));
    if (!Array.isArray(route)) return Promise.resolve(new Response(JSON.stringify(route)));
    const reply = route[Math.min(i, route.length - 1)]!;
    return new Promise<Response>((resolve, reject) => {
      init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      if (reply === 'hang') return;
      setTimeout(() => {
        if (reply === 'fail') reject(new TypeError('Failed to fetch'));
        else resolve(new Response('{}', { status: reply }));
      }, (costs[url] ?? 10) + i);
    });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

/** Runs an operation to its end in fake time. */
async function settle<T>(op: Promise<T>): Promise<T> {
  await vi.runAllTimersAsync();
  return op;
}

const a: ServiceNode = { name: 'a', url: 'http://a.test' };
const b: ServiceNode = { name: 'b', url: 'http://b.test' };

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetEndpoint();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('probe', () => {
  it.each([
    ['three answers: the best round', [200, 200, 200], 10, 3],
    ['404 counts as reachable', [404], 10, 3],
    ['500 on the first round: unreachable', [500], Infinity, 1],
    ['the second round fails: the first time', [200, 'fail'], 10, 2],
  ] as const)('%s', async (_w, replies, ms, rounds) => {
    const fetchMock = serve({ 'http://a.test/kest/ready': [...replies] });
    expect(await settle(probe(a))).toBe(ms);
    expect(fetchMock).toHaveBeenCalledTimes(rounds);
    expect(fetchMock.mock.calls[0]![1]).toMatchObject({ cache: 'no-store' });
  });

  it('gives up a round at its time-out', async () => {
    serve({ 'http://a.test/kest/ready': ['hang'] });
    const result = probe(a);
    await vi.advanceTimersByTimeAsync(1500);
    expect(await result).toBe(Infinity);
  });
});

describe('nodes document', () => {
  it('keeps only entries with a name and a bare http(s) address', async () => {
    serve({
      'http://doc.test/nodes.json': {
        nodes: [
          a,
          { name: 'slash', url: 'http://s.test/' },
          { name: 'path', url: 'https://p.test/api' },
          { name: 'ftp', url: 'ftp://f.test' },
          { url: 'http://n.test' },
          { name: 'port', url: 'https://q.test:8443', region: 'eu' },
        ],
      },
    });
    const list = await settle(fetchNodesDocument('http://doc.test/nodes.json'));
    expect(list.map((n) => n.name)).toEqual(['a', 'port']);
  });

  it.each([
    ['unreachable', {}],
    ['without a list', { 'http://doc.test/nodes.json': { nodes: 'x' } }],
  ])('is empty when %s', async (_w, routes) => {
    serve(routes);
    expect(await settle(fetchNodesDocument('http://doc.test/nodes.json'))).toEqual([]);
  });

  it('is empty when slower than 3 s', async () => {
    serve({ 'http://doc.test/nodes.json': ['hang'] });
    const list = fetchNodesDocument('http://doc.test/nodes.json');
    await vi.advanceTimersByTimeAsync(3000);
    expect(await list).toEqual([]);
  });
});

describe('choosing nodes', () => {
  it('picks the fastest automatic node, the earlier on a tie, never a drained one', async () => {
    const c: ServiceNode = { name: 'c', url: 'http://c.test', state: 'draining' };
    const d: ServiceNode = { name: 'd', url: 'http://d.test' };
    serve(
      { 'http://a.test/kest/ready': [200], 'http://b.test/kest/ready': [200], 'http://c.test/kest/ready': [200], 'http://d.test/kest/ready': [200] },
      { 'http://a.test/kest/ready': 20, 'http://b.test/kest/ready': 20, 'http://c.test/kest/ready': 1, 'http://d.test/kest/ready': 30 },
    );
    expect((await settle(pickFastest([c, d, a, b])))?.name).toBe('a');
    expect(await settle(pickFastest([c]))).toBeNull();
  });

  it('reads the node of a match id', () => {
    expect(nodeOfMatch('abc.eu-1')).toBe('eu-1');
    expect(nodeOfMatch('abc.x.y')).toBe('x.y');
    expect(nodeOfMatch('abc')).toBe('');
  });

  it('sets the endpoint from a node address', () => {
    useNodeUrl('https://n.test');
    expect(endpoint).toMatchObject({ host: 'n.test', port: '443', ssl: true });
    expect(baseUrl()).toBe('https://n.test');
    useNodeUrl('http://n.test:7351');
    expect(endpoint).toMatchObject({ host: 'n.test', port: '7351', ssl: false });
    expect(baseUrl()).toBe('http://n.test:7351');
  });
});

describe('start-up choice', () => {
  const doc = settings.nodesUrl;

  function store() {
    setActivePinia(createPinia());
    const s = useSessionStore();
    return s;
  }

  it('keeps the build-time endpoint when the document lists nothing', async () => {
    serve({});
    const s = store();
    await settle(s.pickNode());
    expect(s.node).toBe('');
    expect(baseUrl()).toBe('http://127.0.0.1:7350');
    s.dispose();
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
    expect(baseUrl()).toBe('http://b.test');
    expect(s.relays).toHaveLength(1);
    expect(fetchMock.mock.calls.some(([u]) => String(u).startsWith('http://r.test'))).toBe(false);
    s.dispose();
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
    s.dispose();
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
    s.dispose();
  });
});

describe('switching nodes', () => {
  it('fails with "room_unavailable" for an unknown node and asks one question at a time', async () => {
    setActivePinia(createPinia());
    const s = useSessionStore();
    await expect(s.switchNode('nowhere')).rejects.toThrow('room_unavailable');
    const first = s.confirmSwitch('a');
    const second = s.confirmSwitch('b');
    expect(await first).toBe(false);
    expect(s.switchAsk?.node).toBe('b');
    s.switchAsk!.answer(true);
    expect(await second).toBe(true);
    expect(s.switchAsk).toBeNull();
    s.dispose();
  });
});
