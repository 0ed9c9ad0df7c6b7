import { afterEach, describe, expect, it, vi } from 'vitest';
import { errorKey } from './errors';
import { fetchJson, timedFetch } from './http';

// A server whose answer (headers, body) arrives only when the test says so, and which gives up
// when the request is aborted, as a real fetch does.
function stalledServer(stage: 'headers' | 'body') {
  return vi.fn((_url: string, init: RequestInit) => {
    if (stage === 'headers') {
      return new Promise<never>((_, reject) =>
        init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
      );
    }
    const body = new ReadableStream({
      start(c) {
        c.enqueue(new TextEncoder().encode('{"a":'));
        init.signal!.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError')));
      },
    });
    return Promise.resolve(new Response(body, { status: 200 }));
  });
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('fetchJson', () => {
  it.each([
    ['a JSON answer', new Response('{"min_launcher":3}', { status: 200 }), { min_launcher: 3 }, ''],
    ['a refusal with its key', new Response('{"error":"rate_limited"}', { status: 429 }), undefined, 'rate_limited'],
    ['a server error without a body', new Response(null, { status: 502 }), undefined, 'service_unavailable'],
  ])('%s', async (_name, answer, value, key) => {
    vi.stubGlobal('fetch', vi.fn(async () => answer));
    const got = fetchJson('http://svc/kest/config');
    if (key) await expect(got.catch(errorKey)).resolves.toBe(key);
    else await expect(got).resolves.toEqual(value);
  });

  it.each(['headers', 'body'] as const)('gives up with "request_timeout" when the %s never come', async (stage) => {
    vi.useFakeTimers();
    const server = stalledServer(stage);
    vi.stubGlobal('fetch', server);
    const got = fetchJson('http://svc/kest/stats', { timeoutMs: 5000 }).catch(errorKey);
    await vi.advanceTimersByTimeAsync(4999);
    expect(server.mock.calls[0]![1].signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(got).resolves.toBe('request_timeout');
  });

  it('passes a network failure on as it is, and clears its timer on every path', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(fetchJson('http://svc/x').catch(errorKey)).resolves.toBe('network_error');
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
    await timedFetch('http://svc/y', { method: 'POST' });
    expect(vi.getTimerCount()).toBe(0);
  });
});
