import { afterEach, describe, expect, it, vi } from 'vitest';
import { serve, settle } from './fake-fetch';
import { fetchNodesDocument, nodeOfMatch, pickFastest, probe } from './nodes';
import type { ServiceNode } from './wire';

const a: ServiceNode = { name: 'a', url: 'http://a.test' };
const b: ServiceNode = { name: 'b', url: 'http://b.test' };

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
});
