import { createHash } from "node:crypto";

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
  let text = String(input).replace(/[\r\n]/g, "");
  if (pad && text.length % 4) text += "=".repeat(4 - (text.length % 4));
  const form = url ? /^[A-Za-z0-9_-]*={0,2}$/ : /^[A-Za-z0-9+/]*={0,2}$/;
  if (text.length % 4 || !form.test(text) || /=[^=]/.test(text)) refused(`Failed to decode string: ${String(input).slice(0, 64)}`);
  const out = Buffer.from(text, url ? "base64url" : "base64");
  return out.buffer.slice(out.byteOffset, out.byteOffset + out.length) as ArrayBuffer;
}

function encode(input: unknown, url: boolean, padding: unknown): string {
  const text = bytesOf(input).toString(url ? "base64url" : "base64");
  if (padding === false) return text.replace(/=+$/, "");
  return url && text.length % 4 ? text + "=".repeat(4 - (text.length % 4)) : text;
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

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
};
