import { createHash, randomUUID, type Hash } from "node:crypto";

// Nakama's runtime calls for bytes and digests, with its answers and refusals: pure functions,
// so the module's worker thread runs them itself instead of asking the main thread.

const refused = (message: string): never => {
  throw new Error(message);
};

const bytesOf = (input: unknown): Buffer => {
  if (typeof input === "string") return Buffer.from(input, "utf8");
  if (input instanceof ArrayBuffer || Object.prototype.toString.call(input) === "[object ArrayBuffer]") return Buffer.from(input as ArrayBuffer);
  return refused("expects a string or ArrayBuffer object");
};

// Go's decoders, as Nakama uses them: padded text of the given alphabet, line breaks skipped.
function decode(input: unknown, url: boolean, pad: boolean): ArrayBuffer {
  let text = String(input);
  // A megabyte part is scanned once: line breaks are looked for before any copy is made, and the
  // form alone keeps "=" to the end.
  if (text.includes("\n") || text.includes("\r")) text = text.replace(/[\r\n]/g, "");
  if (pad && text.length % 4) text += "=".repeat(4 - (text.length % 4));
  const form = url ? /^[A-Za-z0-9_-]*={0,2}$/ : /^[A-Za-z0-9+/]*={0,2}$/;
  if (text.length % 4 || !form.test(text)) refused(`Failed to decode string: ${String(input).slice(0, 64)}`);
  const out = Buffer.from(text, url ? "base64url" : "base64");
  return out.buffer.slice(out.byteOffset, out.byteOffset + out.length) as ArrayBuffer;
}

function encode(input: unknown, url: boolean, padding: unknown): string {
  const text = bytesOf(input).toString(url ? "base64url" : "base64");
  if (padding === false) return text.replace(/=+$/, "");
  return url && text.length % 4 ? text + "=".repeat(4 - (text.length % 4)) : text;
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

// ---- a digest that goes on across remote calls as an upload's parts arrive. Nakama has no such
// call: the module looks for it and, without it, hashes the whole file at the end
// (src/module/bytes.ts, digestFeed). The running hashes live in this thread's memory under a
// token the module keeps with its upload; a token this thread does not hold (after a restart, or
// one pushed out by newer ones) answers "", and the module falls back to the whole-file hash.

const running = new Map<string, { hash: Hash; n: number }>();
const RUNNING_MAX = 512;

function feed(state: string, data: ArrayBuffer): string {
  const from = state === "" ? { hash: createHash("sha256"), n: 0 } : running.get(state);
  if (!from) return "";
  // A copy: the module may feed the same state again (a part sent twice, a retried write).
  const hash = from.hash.copy().update(bytesOf(data));
  const token = `${randomUUID()}:${from.n + data.byteLength}`;
  running.set(token, { hash, n: from.n + data.byteLength });
  if (running.size > RUNNING_MAX) running.delete(running.keys().next().value!);
  return token;
}

function digestOf(state: string): string {
  const held = running.get(state);
  return held ? held.hash.copy().digest("hex") : "";
}

export const nkBytes = {
  base64Encode: (input: unknown, padding?: boolean) => encode(input, false, padding),
  // Nakama's own reading of `padding`: true (the default) pads what is missing.
  base64Decode: (input: string, padding?: boolean) => decode(input, false, padding !== false),
  base64UrlEncode: (input: unknown, padding?: boolean) => encode(input, true, padding),
  // Here `padding` false means the input has none and true that it has it all.
  base64UrlDecode: (input: string, padding?: boolean) => decode(input, true, padding === false),
  binaryToString: (data: ArrayBuffer) => {
    try {
      return utf8.decode(bytesOf(data));
    } catch {
      throw new TypeError("expects data to be UTF-8 encoded");
    }
  },
  sha256Hash: (input: string) => createHash("sha256").update(String(input)).digest("hex"),
  // Not Nakama's: this host's digest that goes on across calls (state "" to begin).
  kestSha256Feed: (state: string, data: ArrayBuffer) => feed(String(state), data),
  kestSha256Hex: (state: string) => digestOf(String(state)),
};
