// The room's messages on the wire: a JSON object as UTF-8 bytes, each way.

/**
 * A room message as bytes: nakama-js turns a string into base64 with plain btoa, which takes
 * Latin-1 only (Chinese text throws, accents arrive broken), while bytes go as they are. The
 * client encodes the array's whole buffer, so the bytes get a buffer of their own.
 */
export function matchBytes(payload: object): Uint8Array {
  const bytes = new TextEncoder().encode(JSON.stringify(payload));
  return bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength ? bytes : bytes.slice();
}

/** A message's payload as an object; empty or broken text, or a bare number, string or null, reads as `{}`. */
export function decode(data: unknown): Record<string, unknown> {
  try {
    const text = typeof data === 'string' ? data : new TextDecoder().decode(data as Uint8Array);
    if (!text) return {};
    const v: unknown = JSON.parse(text);
    return typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}
