// The tint of the placeholder map picture by theater.
const TINTS: Record<string, string> = {
  desert: 'sepia(0.85) saturate(1.8) hue-rotate(-12deg) brightness(0.95)',
  temperate: 'sepia(0.5) saturate(2.2) hue-rotate(55deg) brightness(0.85)',
  urban: 'grayscale(0.85) brightness(0.85)',
  newurban: 'grayscale(0.85) brightness(0.85)',
  lunar: 'grayscale(1) brightness(0.7) contrast(1.2)',
  snow: 'none',
};

/** The CSS filter for a theater's placeholder; unknown theaters stay untinted. */
export function theaterTint(theater: string | undefined | null): string {
  const key = (theater ?? '').trim().toLowerCase() || 'snow';
  return TINTS[key] ?? 'none';
}

/** The page's own neutral map picture (under the base path, whatever route shows it). */
export const PLACEHOLDER = `${import.meta.env.BASE_URL}img/map-snow.svg`;

const DIGEST = /^[0-9a-f]{64}$/;

/** Only a well-formed digest goes into a service address. */
export const isDigest = (sha: unknown): sha is string => typeof sha === 'string' && DIGEST.test(sha);
