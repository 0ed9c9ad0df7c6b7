// The account rules checked before any request reaches the service. Lengths count characters
// (code points), not UTF-16 units, as the service does: "🎮" is one character.

const EMAIL = /^[^@\s]{1,64}@[^@\s]{1,255}\.[^@\s]{1,63}$/;
const USERNAME = /^[A-Za-z0-9_-]{1,24}$/;

const PASSWORD_MIN = 8;
/** bcrypt reads at most 72 bytes, and Nakama refuses to hash more: a new password fits in them. */
export const PASSWORD_MAX_BYTES = 72;
/**
 * The bound of what the sign-in form sends. Passwords were once allowed up to 128 characters,
 * so a password refused today for its bytes may still be someone's: sign-in takes it.
 */
export const SIGN_IN_PASSWORD_MAX = 128;
export const USERNAME_MAX = 24;

export function characters(text: string): number {
  return Array.from(text).length;
}

/** The length of the text in UTF-8, as the service hashes it. */
export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function validEmail(text: string): boolean {
  return EMAIL.test(text.trim());
}

export function validUsername(text: string): boolean {
  return USERNAME.test(text.trim());
}

/** Why a new password cannot be set (an error key), or '' when it can. */
export function passwordProblem(text: string): '' | 'invalid_password' | 'password_too_long' {
  if (utf8Bytes(text) > PASSWORD_MAX_BYTES) return 'password_too_long';
  return characters(text) < PASSWORD_MIN ? 'invalid_password' : '';
}
