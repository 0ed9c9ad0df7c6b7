// Byte helpers the module needs without Node: base64url, map text decoding, and bulk bytes
// through the runtime's native calls. Bulk bytes are typed arrays (Nakama's runtime has
// them too): a megabyte as a plain number array costs a hundred times more to build and walk.

// Any list of bytes the helpers read: a typed array, or a plain array from a test.
type Bytes = { readonly length: number; readonly [index: number]: number };

var B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
var B64_VALUE = new Int8Array(128);
for (var b64i = 0; b64i < 128; b64i++) B64_VALUE[b64i] = -1;
for (b64i = 0; b64i < 64; b64i++) B64_VALUE[B64_ALPHABET.charCodeAt(b64i)] = b64i;

// Strict: only the url alphabet, no padding, no length that cannot come from whole bytes.
function base64UrlDecode(text: string): Uint8Array | null {
  var n = text.length;
  if (n % 4 === 1) return null;
  var table = B64_VALUE; // a local: globals are slow to reach in hot loops
  var out = new Uint8Array(Math.floor((n * 3) / 4));
  var o = 0;
  var full = n - (n % 4);
  for (var i = 0; i < full; i += 4) {
    var c0 = text.charCodeAt(i);
    var c1 = text.charCodeAt(i + 1);
    var c2 = text.charCodeAt(i + 2);
    var c3 = text.charCodeAt(i + 3);
    if ((c0 | c1 | c2 | c3) > 127) return null;
    var v0 = table[c0];
    var v1 = table[c1];
    var v2 = table[c2];
    var v3 = table[c3];
    if ((v0 | v1 | v2 | v3) < 0) return null;
    var v = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
    out[o++] = v >> 16;
    out[o++] = (v >> 8) & 255;
    out[o++] = v & 255;
  }
  var rest = n - full;
  if (rest) {
    var t0 = text.charCodeAt(full);
    var t1 = text.charCodeAt(full + 1);
    var t2 = rest === 3 ? text.charCodeAt(full + 2) : 65; // "A" stands for no character
    if ((t0 | t1 | t2) > 127) return null;
    var w0 = table[t0];
    var w1 = table[t1];
    var w2 = table[t2];
    if ((w0 | w1 | w2) < 0) return null;
    var w = (w0 << 18) | (w1 << 12) | (w2 << 6);
    // Left-over bits must be zero, so every text has one byte meaning.
    if (rest === 2 ? w & 0xffff : w & 0xff) return null;
    out[o++] = w >> 16;
    if (rest === 3) out[o++] = (w >> 8) & 255;
  }
  return out;
}

var B64_CODES: number[] = [];
for (b64i = 0; b64i < 64; b64i++) B64_CODES.push(B64_ALPHABET.charCodeAt(b64i));

function base64UrlEncode(bytes: Bytes, from?: number, to?: number): string {
  var start = from || 0;
  var end = to === undefined ? bytes.length : to;
  var codes = B64_CODES; // locals: globals are slow to reach in hot loops
  var parts: string[] = [];
  // Character codes, turned into text a block at a time: far cheaper than a string a character.
  var block: number[] = new Array(8192);
  var c = 0;
  var full = end - ((end - start) % 3);
  for (var i = start; i < full; i += 3) {
    var n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    block[c] = codes[n >> 18];
    block[c + 1] = codes[(n >> 12) & 63];
    block[c + 2] = codes[(n >> 6) & 63];
    block[c + 3] = codes[n & 63];
    c += 4;
    if (c === 8192) {
      parts.push(String.fromCharCode.apply(null, block));
      c = 0;
    }
  }
  if (full < end) {
    var m = (bytes[full] << 16) | (full + 1 < end ? bytes[full + 1] << 8 : 0);
    block[c++] = codes[m >> 18];
    block[c++] = codes[(m >> 12) & 63];
    if (full + 1 < end) block[c++] = codes[(m >> 6) & 63];
  }
  if (c) parts.push(String.fromCharCode.apply(null, block.slice(0, c)));
  return parts.join("");
}

// Standard base64 (the map's own [PreviewPack] lines); padding allowed.
function base64Decode(text: string): Uint8Array | null {
  var clean = text.replace(/=+$/, "").replace(/\+/g, "-").replace(/\//g, "_");
  return base64UrlDecode(clean);
}

// Windows-1252 for the 0x80–0x9F range; the rest of the high half is Latin-1.
var CP1252_HIGH = [
  0x20ac, 0xfffd, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0xfffd, 0x017d, 0xfffd,
  0xfffd, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0xfffd, 0x017e, 0x0178,
];

// UTF-8 when the bytes are valid UTF-8 (players' maps with Chinese names are), else Windows-1252.
function decodeMapText(bytes: Bytes): string {
  var utf8 = decodeUtf8(bytes);
  if (utf8 !== null) return utf8;
  var parts: string[] = [];
  var chunk: number[] = [];
  var high = CP1252_HIGH;
  for (var i = 0; i < bytes.length; i++) {
    var b = bytes[i];
    chunk.push(b >= 0x80 && b < 0xa0 ? high[b - 0x80] : b);
    if (chunk.length === 8192) {
      parts.push(String.fromCharCode.apply(null, chunk));
      chunk = [];
    }
  }
  parts.push(String.fromCharCode.apply(null, chunk));
  return parts.join("");
}

function decodeUtf8(bytes: Bytes): string | null {
  var parts: string[] = [];
  var units: number[] = [];
  for (var i = 0; i < bytes.length; ) {
    var b = bytes[i];
    var cp: number;
    var need: number;
    if (b < 0x80) {
      cp = b;
      need = 0;
    } else if (b >= 0xc2 && b < 0xe0) {
      cp = b & 0x1f;
      need = 1;
    } else if (b >= 0xe0 && b < 0xf0) {
      cp = b & 0x0f;
      need = 2;
    } else if (b >= 0xf0 && b < 0xf5) {
      cp = b & 0x07;
      need = 3;
    } else return null;
    if (i + need >= bytes.length + (need ? 0 : 1)) return null;
    for (var k = 1; k <= need; k++) {
      var c = bytes[i + k];
      if (c === undefined || (c & 0xc0) !== 0x80) return null;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((need === 2 && (cp < 0x800 || (cp >= 0xd800 && cp < 0xe000))) || (need === 3 && (cp < 0x10000 || cp > 0x10ffff))) return null;
    i += need + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push(0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
    } else units.push(cp);
    if (units.length >= 8192) {
      parts.push(String.fromCharCode.apply(null, units));
      units = [];
    }
  }
  parts.push(String.fromCharCode.apply(null, units));
  return parts.join("");
}

// ---- bytes through the runtime's own functions
//
// Nakama's script interpreter takes seconds for a loop over a megabyte, so bulk bytes go through
// its native calls (base64, SHA-256 of text) and string functions; the script loops above serve
// small inputs and the case those calls cannot take. The Node host provides the same calls.

var B64URL_TEXT = /^[A-Za-z0-9_-]*$/;

// The bytes of strict base64url text (no padding, no stray bits); null when it is none.
function decodeB64Url(nk: nkruntime.Nakama, text: string): Uint8Array | null {
  var n = text.length;
  if (n % 4 === 1 || !B64URL_TEXT.test(text)) return null;
  // Left-over bits must be zero, so every text has one byte meaning.
  var last = n % 4 ? B64_VALUE[text.charCodeAt(n - 1)] : 0;
  if (n % 4 === 2 ? last & 15 : last & 3) return null;
  return new Uint8Array(nk.base64UrlDecode(text, false));
}

// An ArrayBuffer holding exactly the bytes, for the runtime's calls that take one.
function wholeBuffer(bytes: Uint8Array): ArrayBuffer {
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes.buffer as ArrayBuffer;
  return bytes.slice(0).buffer as ArrayBuffer;
}

function encodeB64Url(nk: nkruntime.Nakama, bytes: Uint8Array): string {
  return nk.base64UrlEncode(wholeBuffer(bytes), false);
}

// The bytes as a string of one character each (code 0-255), for the string functions.
function latin1(bytes: Bytes): string {
  var parts: string[] = [];
  for (var i = 0; i < bytes.length; i += 8192) {
    var end = Math.min(i + 8192, bytes.length);
    var piece = (bytes as Uint8Array).subarray ? (bytes as Uint8Array).subarray(i, end) : Array.prototype.slice.call(bytes, i, end);
    parts.push(String.fromCharCode.apply(null, piece as unknown as number[]));
  }
  return parts.join("");
}

// latin1, through the runtime's native UTF-8 decoding where every byte is ASCII (most map parts
// are), for which both readings agree; else the script's own. The runtime refuses text that is no
// UTF-8, and any other character takes more bytes than UTF-16 units: the same length means ASCII.
function latin1Native(nk: nkruntime.Nakama, bytes: Uint8Array): string {
  var text: string | null = null;
  try {
    text = nk.binaryToString(wholeBuffer(bytes));
  } catch (_e) {
    text = null;
  }
  return text !== null && text.length === bytes.length ? text : latin1(bytes);
}

// SHA-256 of the bytes as hex. The runtime hashes text natively, so bytes that read as UTF-8
// (most maps) go that way; the others go to the database (PostgreSQL's sha256), as the script's
// own loop would take minutes for a map in Nakama's interpreter.
function sha256Hex(nk: nkruntime.Nakama, bytes: Uint8Array): string {
  var buffer = wholeBuffer(bytes);
  var text: string | null = null;
  try {
    text = nk.binaryToString(buffer);
  } catch (_e) {
    text = null;
  }
  if (text !== null) return nk.sha256Hash(text);
  var rows = nk.sqlQuery("SELECT encode(sha256(decode($1, 'base64')), 'hex') AS h", [nk.base64Encode(buffer, true)]);
  if (!rows.length || typeof rows[0].h !== "string") return refuse("service_unavailable", 14);
  return rows[0].h as string;
}

// ---- an upload's digest as its parts arrive
//
// Where the runtime keeps a hash going across calls (this service's Node host offers
// kestSha256Feed/kestSha256Hex; Nakama has nothing of the kind), each part is hashed as it comes
// and the last part needs no other byte. Elsewhere, or when the host lost the running hash (a
// restart), the state is null and the whole stored file is hashed when its last part has come.

interface HostDigest {
  kestSha256Feed?: (state: string, data: ArrayBuffer) => string;
  kestSha256Hex?: (state: string) => string;
}

// The state of a digest before any byte, or null where the runtime keeps none.
function digestBegin(nk: nkruntime.Nakama): string | null {
  return typeof (nk as unknown as HostDigest).kestSha256Feed === "function" ? "" : null;
}

function digestFeed(nk: nkruntime.Nakama, state: string | null | undefined, bytes: Uint8Array): string | null {
  var host = nk as unknown as HostDigest;
  if (typeof state !== "string" || typeof host.kestSha256Feed !== "function") return null;
  return host.kestSha256Feed(state, wholeBuffer(bytes)) || null;
}

// The digest's hex, or null when it must be taken of the whole file instead.
function digestHex(nk: nkruntime.Nakama, state: string | null | undefined): string | null {
  var host = nk as unknown as HostDigest;
  if (typeof state !== "string" || state === "" || typeof host.kestSha256Hex !== "function") return null;
  return host.kestSha256Hex(state) || null;
}
