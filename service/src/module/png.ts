// A PNG encoder for map thumbnails, since the module takes no packages: 8-bit RGB rows, then
// deflate with fixed Huffman codes and a one-candidate match finder. Previews are flat-coloured
// terrain, where this gets most of what a full deflate would. Nakama's interpreter is slow at
// per-byte loops, so the work avoids them where the runtime can do it (row copies, match
// lengths); past PNG_PACK_PIXELS the rows go in stored blocks, where only the two checksums walk
// the bytes.

var PNG_PACK_PIXELS = 65536;

var CRC_TABLE = new Int32Array(256);
for (var crcN = 0; crcN < 256; crcN++) {
  var crcC = crcN;
  for (var crcK = 0; crcK < 8; crcK++) crcC = crcC & 1 ? 0xedb88320 ^ (crcC >>> 1) : crcC >>> 1;
  CRC_TABLE[crcN] = crcC;
}

function crc32(bytes: Bytes, from: number, to: number): number {
  var table = CRC_TABLE;
  var c = -1;
  for (var i = from; i < to; i++) c = table[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function adler32(bytes: Bytes): number {
  var a = 1;
  var b = 0;
  for (var i = 0; i < bytes.length; ) {
    // 5552 bytes is the most that cannot overflow before the modulo (zlib's NMAX).
    var stop = Math.min(bytes.length, i + 5552);
    for (; i < stop; i++) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return ((b << 16) | a) >>> 0;
}

var LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
var LEN_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
var DIST_BASE = [
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385,
  24577,
];
var DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13];

// Index of the last base not above v.
function baseIndex(bases: number[], v: number): number {
  var lo = 0;
  var hi = bases.length - 1;
  while (lo < hi) {
    var mid = (lo + hi + 1) >> 1;
    if (bases[mid] <= v) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function reverseBits(v: number, n: number): number {
  var r = 0;
  for (var i = 0; i < n; i++) r = (r << 1) | ((v >> i) & 1);
  return r;
}

// The fixed literal/length code (RFC 1951, 3.2.6), bit-reversed for an LSB-first stream.
var FIXED_CODE = new Int32Array(288);
var FIXED_BITS = new Int32Array(288);
for (var fixedS = 0; fixedS < 288; fixedS++) {
  var fixedBits = fixedS < 144 ? 8 : fixedS < 256 ? 9 : fixedS < 280 ? 7 : 8;
  var fixedCode = fixedS < 144 ? 0x30 + fixedS : fixedS < 256 ? 0x190 + fixedS - 144 : fixedS < 280 ? fixedS - 256 : 0xc0 + fixedS - 280;
  FIXED_CODE[fixedS] = reverseBits(fixedCode, fixedBits);
  FIXED_BITS[fixedS] = fixedBits;
}

interface BitOut {
  out: Uint8Array;
  at: number;
  bits: number;
  count: number;
}

function putBits(w: BitOut, value: number, n: number): void {
  w.bits |= value << w.count;
  w.count += n;
  while (w.count >= 8) {
    w.out[w.at++] = w.bits & 255;
    w.bits >>>= 8;
    w.count -= 8;
  }
}

// One final fixed-Huffman block, wrapped as a zlib stream. Matches are looked for at one
// candidate a position (the last place the same three bytes were seen) and measured by the
// runtime's string comparison, not a byte at a time; positions inside a match are not indexed.
function zlibFixed(data: Uint8Array): Uint8Array {
  var n = data.length;
  var text = latin1(data);
  // A literal costs at most 9 bits; a match never costs more than the literals it replaces.
  var w: BitOut = { out: new Uint8Array(8 + Math.ceil((n * 9) / 8) + 8), at: 0, bits: 0, count: 0 };
  w.out[w.at++] = 0x78;
  w.out[w.at++] = 0x01;
  putBits(w, 1, 1); // last block
  putBits(w, 1, 2); // fixed codes
  var codes = FIXED_CODE;
  var lens = FIXED_BITS;
  var heads = new Int32Array(32768);
  for (var h0 = 0; h0 < heads.length; h0++) heads[h0] = -1;
  var i = 0;
  while (i < n) {
    var best = 0;
    var dist = 0;
    if (i + 2 < n) {
      var h = ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & 32767;
      var cand = heads[h];
      heads[h] = i;
      if (cand >= 0 && i - cand <= 32768 && data[cand] === data[i] && data[cand + 1] === data[i + 1] && data[cand + 2] === data[i + 2]) {
        // The longest equal run up to 258, by halving: a few comparisons of whole substrings.
        var lo = 3;
        var hi = Math.min(258, n - i);
        while (lo < hi) {
          var mid = (lo + hi + 1) >> 1;
          if (text.substring(cand, cand + mid) === text.substring(i, i + mid)) lo = mid;
          else hi = mid - 1;
        }
        best = lo;
        dist = i - cand;
      }
    }
    if (!best) {
      putBits(w, codes[data[i]], lens[data[i]]);
      i++;
      continue;
    }
    var li = baseIndex(LEN_BASE, best);
    putBits(w, codes[257 + li], lens[257 + li]);
    if (LEN_EXTRA[li]) putBits(w, best - LEN_BASE[li], LEN_EXTRA[li]);
    var di = baseIndex(DIST_BASE, dist);
    putBits(w, reverseBits(di, 5), 5);
    if (DIST_EXTRA[di]) putBits(w, dist - DIST_BASE[di], DIST_EXTRA[di]);
    i += best;
  }
  putBits(w, codes[256], lens[256]);
  if (w.count) putBits(w, 0, 8 - w.count);
  var sum = adler32(data);
  w.out[w.at++] = sum >>> 24;
  w.out[w.at++] = (sum >>> 16) & 255;
  w.out[w.at++] = (sum >>> 8) & 255;
  w.out[w.at++] = sum & 255;
  return w.out.subarray(0, w.at);
}

// The scanlines unfiltered (filter byte 0), rows copied by the runtime: flat-coloured previews
// repeat a pixel or the row above, which the matches take anyway.
function plainRows(width: number, height: number, rgb: Bytes, from: number): Uint8Array {
  var stride = width * 3;
  var rows = new Uint8Array((stride + 1) * height);
  for (var y = 0; y < height; y++) rows.set((rgb as Uint8Array).subarray(from + y * stride, from + (y + 1) * stride), y * (stride + 1) + 1);
  return rows;
}

// The rows as deflate's stored blocks (at most 65535 bytes each) in a zlib stream.
function zlibStored(rows: Uint8Array): Uint8Array {
  var blocks = Math.max(1, Math.ceil(rows.length / 65535));
  var out = new Uint8Array(2 + blocks * 5 + rows.length + 4);
  var o = 0;
  out[o++] = 0x78;
  out[o++] = 0x01;
  for (var b = 0; b < blocks; b++) {
    var start = b * 65535;
    var n = Math.min(65535, rows.length - start);
    out[o++] = b === blocks - 1 ? 1 : 0; // last block, stored
    out[o++] = n & 255;
    out[o++] = n >> 8;
    out[o++] = ~n & 255;
    out[o++] = (~n >> 8) & 255;
    out.set(rows.subarray(start, start + n), o);
    o += n;
  }
  var sum = adler32(rows);
  out[o++] = sum >>> 24;
  out[o++] = (sum >>> 16) & 255;
  out[o++] = (sum >>> 8) & 255;
  out[o++] = sum & 255;
  return out;
}

function pngChunk(parts: Uint8Array[], type: string, data: Uint8Array): void {
  var chunk = new Uint8Array(12 + data.length);
  var n = data.length;
  chunk[0] = n >>> 24;
  chunk[1] = (n >>> 16) & 255;
  chunk[2] = (n >>> 8) & 255;
  chunk[3] = n & 255;
  for (var i = 0; i < 4; i++) chunk[4 + i] = type.charCodeAt(i);
  chunk.set(data, 8);
  var crc = crc32(chunk, 4, 8 + n);
  chunk[8 + n] = crc >>> 24;
  chunk[9 + n] = (crc >>> 16) & 255;
  chunk[10 + n] = (crc >>> 8) & 255;
  chunk[11 + n] = crc & 255;
  parts.push(chunk);
}

// An RGB PNG of the pixels found in rgb (a Uint8Array for large pictures) from `from` on, row by row.
function pngEncode(width: number, height: number, rgb: Bytes, from: number): Uint8Array {
  var parts: Uint8Array[] = [new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])];
  var ihdr = new Uint8Array([width >>> 24, (width >>> 16) & 255, (width >>> 8) & 255, width & 255, height >>> 24, (height >>> 16) & 255, (height >>> 8) & 255, height & 255, 8, 2, 0, 0, 0]);
  pngChunk(parts, "IHDR", ihdr);
  var rows = plainRows(width, height, rgb, from);
  pngChunk(parts, "IDAT", width * height <= PNG_PACK_PIXELS ? zlibFixed(rows) : zlibStored(rows));
  pngChunk(parts, "IEND", new Uint8Array(0));
  var size = 0;
  for (var i = 0; i < parts.length; i++) size += parts[i].length;
  var png = new Uint8Array(size);
  for (var j = 0, at = 0; j < parts.length; at += parts[j].length, j++) png.set(parts[j], at);
  return png;
}
