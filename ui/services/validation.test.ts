import { describe, expect, it } from 'vitest';
import { characters, passwordProblem, utf8Bytes } from './validation';

describe('a new password', () => {
  it.each([
    // At least 8 characters, counted as code points: an emoji is one.
    ['🎮🔥玩家😀', 5, 18, 'invalid_password'],
    ['🎮🔥玩家😀🎮🔥玩', 8, 29, ''],
    ['password', 8, 8, ''],
    ['passwor', 7, 7, 'invalid_password'],
    // At most 72 bytes of UTF-8, whatever the characters.
    ['p'.repeat(72), 72, 72, ''],
    ['p'.repeat(73), 73, 73, 'password_too_long'],
    ['玩'.repeat(24), 24, 72, ''],
    ['玩'.repeat(24) + 'x', 25, 73, 'password_too_long'],
    ['😀'.repeat(18), 18, 72, ''],
    ['😀'.repeat(19), 19, 76, 'password_too_long'],
    ['é'.repeat(37), 37, 74, 'password_too_long'],
  ])('%s: %i characters, %i bytes, problem "%s"', (text, n, bytes, problem) => {
    expect(characters(text)).toBe(n);
    expect(utf8Bytes(text)).toBe(bytes);
    expect(passwordProblem(text)).toBe(problem);
  });
});
