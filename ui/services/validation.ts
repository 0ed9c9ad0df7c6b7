// The account rules checked before any request reaches the service. Lengths count characters
// (code points), not UTF-16 units, as the service does: "🎮" is one character.

const EMAIL = /^[^@\s]{1,64}@[^@\s]{1,255}\.[^@\s]{1,63}$/;
const USERNAME = /^[A-Za-z0-9_-]{1,24}$/;

const PASSWORD_MIN = 8;
export const PASSWORD_MAX = 128;
export const USERNAME_MAX = 24;

export function characters(text: string): number {
  return Array.from(text).length;
}

export function validEmail(text: string): boolean {
  return EMAIL.test(text.trim());
}

export function validUsername(text: string): boolean {
  return USERNAME.test(text.trim());
}

export function validPassword(text: string): boolean {
  const n = characters(text);
  return n >= PASSWORD_MIN && n <= PASSWORD_MAX;
}
