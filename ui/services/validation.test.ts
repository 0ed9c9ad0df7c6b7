import { describe, expect, it } from 'vitest';
import { characters, validPassword } from './validation';

describe('password length in characters', () => {
  it.each([
    ['🎮🔥玩家😀', 5, false],
    ['🎮🔥玩家😀🎮🔥玩', 8, true],
    ['password', 8, true],
    ['passwor', 7, false],
    ['😀'.repeat(128), 128, true],
    ['😀'.repeat(129), 129, false],
  ])('%s has %i characters; valid: %s', (text, n, valid) => {
    expect(characters(text)).toBe(n);
    expect(validPassword(text)).toBe(valid);
  });
});
