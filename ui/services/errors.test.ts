import { describe, expect, it } from 'vitest';
import { errorKey, isErrorKey } from './errors';

const answer = (status: number, body?: unknown) =>
  new Response(body === undefined ? null : typeof body === 'string' ? body : JSON.stringify(body), {
    status,
  });

describe('error keys', () => {
  it.each([
    ['a body whose message is a key', answer(400, { message: 'room_full' }), 'room_full'],
    ['the code inside an error object', answer(403, { error: { code: 'room_locked' } }), 'room_locked'],
    ['the error text when no message', answer(400, { error: 'map_missing' }), 'map_missing'],
    ['a 409 whose text says "exists"', answer(409, { message: 'Username already exists.' }), 'name_unavailable'],
    ['a 409 that is a key of its own', answer(409, { message: 'email_taken' }), 'email_taken'],
    ['a 401 with a sentence of its own', answer(401, { message: 'Nope.' }), 'invalid_credentials'],
    // Nakama: an RPC's thrown key is "message", its Go error an object under "error".
    [
      'a Nakama RPC refusal',
      answer(400, { error: { stackTrace: 'at rpcRoomJoin (index.js:1:2)' }, message: 'room_full', code: 3 }),
      'room_full',
    ],
    ['a key under "error" beside a sentence', answer(400, { error: 'map_missing', message: 'Map missing.' }), 'map_missing'],
    ['a message that is not text', answer(400, { error: 'map_missing', message: { x: 1 } }), 'map_missing'],
    // Nakama's own sentences.
    ['a refused token', answer(401, { code: 16, message: 'Auth token invalid', details: [] }), 'unauthorized'],
    ['a missing token', answer(401, { code: 16, message: 'Auth token required' }), 'unauthorized'],
    [
      'a refused token on an RPC',
      answer(401, { error: 'Auth token or HTTP key required', message: 'Auth token or HTTP key required', code: 16 }),
      'unauthorized',
    ],
    ['a refused refresh', answer(401, { code: 16, message: 'Refresh token invalid or expired.' }), 'unauthorized'],
    ['an unknown account at sign-in', answer(404, { code: 5, message: 'User account not found.' }), 'invalid_credentials'],
    ['a taken username', answer(409, { code: 6, message: 'Username is already in use.' }), 'name_unavailable'],
    ['a taken e-mail', answer(409, { code: 6, message: 'Email is already in use.' }), 'email_taken'],
    ['"invalid credentials" in any case', answer(400, { message: 'Invalid Credentials.' }), 'invalid_credentials'],
    ['a 401 without a body', answer(401), 'unauthorized'],
    ['a 429', answer(429, 'slow down'), 'rate_limited'],
    ['a 503 without a body', answer(503), 'service_unavailable'],
    ['a 500 with a sentence', answer(500, { message: 'Internal error.' }), 'service_unavailable'],
    ['a 404 with a sentence', answer(404, { message: 'Not here.' }), 'request_failed'],
    ['a raised key', new Error('session_replaced'), 'session_replaced'],
    ['a socket error about a match', { code: 4, message: 'Match not found' }, 'room_unavailable'],
    ['an invalid match id', new Error('Invalid match ID'), 'room_unavailable'],
    ['a fetch that cannot reach the host', new TypeError('Failed to fetch'), 'network_error'],
    ['a client time-out', 'Request timed out.', 'request_failed'],
    ['anything else', new Error('Something broke.'), 'request_failed'],
    ['nothing at all', undefined, 'request_failed'],
  ])('%s', async (_what, failure, key) => {
    expect(await errorKey(failure)).toBe(key);
  });

  it('reads the body from a copy, so the caller can still read it', async () => {
    const res = answer(400, { message: 'room_full' });
    await errorKey(res);
    expect(await res.json()).toEqual({ message: 'room_full' });
  });

  it.each([
    ['abc', true],
    ['ab', false],
    ['a'.repeat(41), true],
    ['a'.repeat(42), false],
    ['room_full2', true],
    ['Room_full', false],
    ['1room', false],
    ['room-full', false],
  ])('"%s" has the key form: %s', (text, ok) => {
    expect(isErrorKey(text)).toBe(ok);
  });
});
