import { randomBytes, scrypt, timingSafeEqual } from "node:crypto";

// scrypt with N=2^15, r=8, p=1 by default: 32 MiB and tens of milliseconds per hash. The
// cost is kept in each stored hash, so a changed setting still checks older hashes.
export const DEFAULT_COST = 15;
let N = 1 << DEFAULT_COST;
const r = 8;
const p = 1;
const keyLength = 32;
const maxmem = 64 * 1024 * 1024;

const derive = (password: string, salt: Buffer, n: number, rr: number, pp: number): Promise<Buffer> =>
  new Promise((resolve, reject) =>
    scrypt(password, salt, keyLength, { N: n, r: rr, p: pp, maxmem }, (err, key) =>
      err ? reject(err) : resolve(key),
    ),
  );

export function setPasswordCost(log2n: number): void {
  if (!Number.isInteger(log2n) || log2n < 10 || log2n > 20) throw new Error("password cost must be 10 to 20");
  N = 1 << log2n;
}

export async function hashPassword(password: string): Promise<string> {
  const salt = randomBytes(16);
  const key = await derive(password, salt, N, r, p);
  return ["scrypt", N, r, p, salt.toString("base64"), key.toString("base64")].join("$");
}

// A fixed hash to check against when the account does not exist, so that unknown accounts
// take as long as wrong passwords.
let decoy: Promise<string> | undefined;

export async function checkPassword(password: string, stored: string | null | undefined): Promise<boolean> {
  if (!stored) {
    decoy ??= hashPassword("decoy-password");
    await checkPassword(password, await decoy);
    return false;
  }
  const [kind, n, rr, pp, salt, key] = stored.split("$");
  if (kind !== "scrypt" || !salt || !key) return false;
  const expected = Buffer.from(key, "base64");
  const actual = await derive(password, Buffer.from(salt, "base64"), Number(n), Number(rr), Number(pp));
  return actual.length === expected.length && timingSafeEqual(actual, expected);
}
