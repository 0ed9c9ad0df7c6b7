// Fetch stand-ins for unit tests: answers by URL, at once or after a cost in fake time.
import { vi } from 'vitest';

/** Answers fetches by URL prefix: a status number, a JSON body, or a function that throws. */
export function serveFetch(routes: Record<string, number | (() => never) | object>) {
  const fetchMock = vi.fn(async (input: string) => {
    const url = String(input);
    const route = Object.entries(routes).find(([prefix]) => url.startsWith(prefix))?.[1];
    if (route === undefined || typeof route === 'function') throw new TypeError('Failed to fetch');
    if (typeof route === 'number') return new Response('{}', { status: route });
    return new Response(JSON.stringify(route), { status: 200 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return fetchMock;
}

type Reply = number | 'fail' | 'hang';

/**
 * Serves each URL from its list of replies in turn (the last one repeats), each after its cost in
 * ms of fake time (10 unless given).
 */
export function serve(routes: Record<string, Reply[] | object>, costs: Record<string, number> = {}) {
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
export async function settle<T>(op: Promise<T>): Promise<T> {
  await vi.runAllTimersAsync();
  return op;
}
