// The page's plain HTTP requests (the service's extra paths, the nodes document, probes, the relay),
// each with a time limit: a server that takes the connection and never answers must not hold a
// screen forever. AbortSignal.timeout is newer than the webview.
import { keyError } from './errors';

export const HTTP_TIMEOUT_MS = 10_000;

export interface TimedInit extends RequestInit {
  timeoutMs?: number;
}

/**
 * fetch, with `use` reading the answer inside the same time limit (a body can stall as well as the
 * headers); past it the request is aborted and fails with "request_timeout".
 */
export async function timedFetch<T = Response>(
  url: string,
  init: TimedInit = {},
  use: (res: Response) => Promise<T> | T = (res) => res as T,
): Promise<T> {
  const { timeoutMs = HTTP_TIMEOUT_MS, ...rest } = init;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    return await use(await fetch(url, { ...rest, signal: abort.signal }));
  } catch (failure) {
    if (abort.signal.aborted) throw keyError('request_timeout');
    throw failure;
  } finally {
    clearTimeout(timer);
  }
}

/** A JSON answer. A refusal (not 2xx) is thrown as the Response itself, which `errorKey` reads. */
export function fetchJson<T>(url: string, init: TimedInit = {}): Promise<T> {
  return timedFetch(url, init, async (res) => {
    if (!res.ok) throw res;
    return (await res.json()) as T;
  });
}
