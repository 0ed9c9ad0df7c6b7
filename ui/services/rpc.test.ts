import { afterEach, describe, expect, it, vi } from 'vitest';
import { withRetry } from './rpc';

afterEach(() => vi.useRealTimers());

describe('retrying remote call', () => {
  it.each([
    ['gives up at once on "unauthorized"', () => new Response(null, { status: 401 }), 1, 'unauthorized'],
    ['tries three times on "service_unavailable"', () => new Response(null, { status: 503 }), 3, 'service_unavailable'],
    ['tries three times on a network failure', () => new TypeError('fetch failed'), 3, 'network_error'],
    ['gives up at once on a product key', () => new Error('game_not_found'), 1, 'game_not_found'],
  ])('%s', async (_what, failure, tries, key) => {
    vi.useFakeTimers();
    const op = vi.fn(async () => {
      throw failure();
    });
    const result = withRetry(op);
    const check = expect(result).rejects.toThrow(key);
    await vi.advanceTimersByTimeAsync(4000);
    await check;
    expect(op).toHaveBeenCalledTimes(tries);
  });

  it('waits 1 s, then 3 s, and answers the first success', async () => {
    vi.useFakeTimers();
    let calls = 0;
    const op = vi.fn(async () => {
      if (++calls < 3) throw new Response(null, { status: 429 });
      return 'ok';
    });
    const result = withRetry(op);
    await vi.advanceTimersByTimeAsync(999);
    expect(op).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(op).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2999);
    expect(op).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe('ok');
  });
});
