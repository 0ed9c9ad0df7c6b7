// Reading a map file: its INI header (name, start positions, size, theater, tags) and its
// own preview picture ([Preview] Size and the LZO-packed [PreviewPack] RGB image).

var MAP_MAX_BYTES = 8388608;
var MAP_MAX_SECTIONS = 5000;
var MAP_MAX_LINES = 400000;
var MAP_MAX_CELLS = 511; // the engine's largest map side
var PREVIEW_MAX_SIDE = 1024;
var MAP_TAGS = ["standard", "teamgame", "megawealth", "duel", "meatgrind", "navalwar", "cooperative"];
var TAG_ALIASES: { [name: string]: string } = {
  landrush: "duel",
  meatgrinder: "meatgrind",
  teamalliance: "teamgame",
  coop: "cooperative",
  "co-op": "cooperative",
};

interface MapHeader {
  name: string;
  players: number;
  width: number;
  height: number;
  theater: string;
  game_modes: string[];
  coop_ais: number;
  coop_players: number[];
  coop_enemies: number;
  preview: { width: number; height: number; pack: string } | null;
}

function leadingInt(v: string): number | null {
  var m = /^[+-]?\d{1,9}/.exec(v);
  return m ? parseInt(m[0], 10) : null;
}

function fourNumbers(v: string): number[] | null {
  var parts = v.split(",");
  if (parts.length !== 4) return null;
  var out: number[] = [];
  for (var i = 0; i < 4; i++) {
    var t = parts[i].replace(/^\s+|\s+$/g, "");
    if (!/^-?\d{1,9}$/.test(t)) return null;
    out.push(parseInt(t, 10));
  }
  return out;
}

var WANTED_SECTIONS: { [name: string]: boolean } = { Basic: true, Preview: true, PreviewPack: true, Map: true, Waypoints: true };
var MAP_MAX_LINE = 65536; // bytes of one line in a section that is read

// A pass over the bytes that can stop between upload parts and go on later (it is plain JSON,
// kept with the upload): refuses what is no text, counts lines and sections, and decodes only
// the section lines and the lines of the sections the header needs; a big map is mostly
// terrain packs that are skipped unread. The bytes are read as a string of one character a
// byte, so that the runtime's own string functions do the per-byte work.
interface LineScan {
  v: number; // SCAN_FORM
  out: string[];
  line: string; // the collected line so far, a character a byte
  lines: number;
  sections: number;
  atStart: boolean; // no byte but blanks yet on this line
  keep: boolean; // this line is collected
  wanted: boolean; // the current section is one the header reads
  bytes: number;
  bad: boolean;
}

var SCAN_FORM = 2;
// Executables, archives and pictures are no text: any control byte but tab, line feed,
// carriage return and the old end-of-file mark refuses the file.
// eslint-disable-next-line no-control-regex
var MAP_CONTROL = /[\x00-\x08\x0b\x0c\x0e-\x19\x1b-\x1f\x7f]/;
var MAP_BLANKS = /^[ \t\r]*/;
var MAP_HIGH = /[\x80-\xff]/;

function scanStart(): LineScan {
  return { v: SCAN_FORM, out: [], line: "", lines: 0, sections: 0, atStart: true, keep: false, wanted: false, bytes: 0, bad: false };
}

function scanEndLine(st: LineScan): void {
  st.lines++;
  if (st.keep) {
    // A line of plain ASCII (a preview pack's are) is its own text; others are decoded.
    var text = st.line;
    if (MAP_HIGH.test(text)) {
      var bytes: number[] = [];
      for (var i = 0; i < st.line.length; i++) bytes.push(st.line.charCodeAt(i));
      text = decodeMapText(bytes);
    }
    text = text.replace(/^\s+|\s+$/g, "");
    if (text.charAt(0) === "[") {
      if (++st.sections > MAP_MAX_SECTIONS) st.bad = true;
      var semi = text.indexOf(";");
      var head = (semi >= 0 ? text.slice(0, semi) : text).replace(/\s+$/, "");
      st.wanted = WANTED_SECTIONS[head.slice(1).replace(/\]$/, "")] === true;
    }
    st.out.push(text);
  }
  st.line = "";
  st.atStart = true;
  st.keep = false;
  if (st.lines > MAP_MAX_LINES) st.bad = true;
}

// A piece of one line (no line feed in it).
function scanPiece(st: LineScan, piece: string, blanks: RegExp): void {
  if (!piece || (!st.atStart && !st.keep)) return;
  if (st.atStart) {
    var lead = blanks.exec(piece)![0].length;
    if (lead === piece.length) return;
    st.atStart = false;
    var c = piece.charCodeAt(lead);
    // Section lines, and the lines of wanted sections but their comments (";").
    st.keep = c === 91 || (st.wanted && c !== 59);
    if (!st.keep) return;
    piece = piece.substring(lead);
  }
  if (st.line.length + piece.length > MAP_MAX_LINE) st.bad = true;
  else st.line += piece;
}

// `text`: the bytes already as a character a byte, when the caller has them so.
function scanFeed(st: LineScan, bytes: Bytes, text?: string): void {
  st.bytes += bytes.length;
  if (st.bytes > MAP_MAX_BYTES) st.bad = true;
  if (st.bad) return;
  if (text === undefined) text = latin1(bytes);
  if (MAP_CONTROL.test(text)) {
    st.bad = true;
    return;
  }
  var pieces = text.split("\n");
  var blanks = MAP_BLANKS;
  for (var i = 0; i < pieces.length && !st.bad; i++) {
    if (i > 0) scanEndLine(st);
    if (!st.bad) scanPiece(st, pieces[i], blanks);
  }
}

function scanLines(st: LineScan): string[] | null {
  if (st.line.length || st.keep) scanEndLine(st);
  return st.bad || st.bytes < 8 ? null : st.out;
}

// The map header as the launcher reads it; null when the bytes are no map of the engine or
// break a limit. fileName and sha give the name when the map has none. Takes the bytes or a
// finished scan of them.
function readMapHeader(input: Bytes | LineScan, fileName: string, sha: string): MapHeader | null {
  var scan: LineScan;
  if (isArray((input as LineScan).out)) scan = input as LineScan;
  else {
    scan = scanStart();
    scanFeed(scan, input as Bytes);
  }
  var lines = scanLines(scan);
  if (!lines) return null;
  var section = "";
  var name = "";
  var declared = 0;
  var mapSeen = false;
  var size: number[] | null = null;
  var preview: number[] | null = null;
  var theater = "";
  var gameModes = "";
  var waypoints: { [n: number]: number } = {};
  var pack: string[] = [];
  for (var i = 0; i < lines.length; i++) {
    var line = lines[i];
    var semi = line.indexOf(";");
    if (semi >= 0) line = line.slice(0, semi);
    line = line.replace(/^\s+|\s+$/g, "");
    if (!line) continue;
    if (line.charAt(0) === "[") {
      section = line.slice(1).replace(/\]$/, "");
      continue;
    }
    var eq = line.indexOf("=");
    if (eq < 0) continue;
    var key = line.slice(0, eq).replace(/\s+$/, "");
    var value = line.slice(eq + 1).replace(/^\s+/, "");
    if (section === "Basic") {
      if (key === "Name") name = value;
      else if (key === "MaxPlayers") declared = leadingInt(value) || 0;
      else if (key === "GameModes" || key === "GameMode") gameModes = gameModes ? gameModes + "," + value : value;
    } else if (section === "Preview") {
      if (key === "Size") {
        var p = fourNumbers(value);
        if (p && p[2] > 0 && p[3] > 0) preview = p;
      }
    } else if (section === "PreviewPack") {
      pack.push(value);
    } else if (section === "Map") {
      mapSeen = true;
      if (key === "Size") size = fourNumbers(value);
      else if (key === "Theater") theater = value;
    } else if (section === "Waypoints") {
      if (/^\d{1,2}$/.test(key)) {
        var n = parseInt(key, 10);
        var w = leadingInt(value);
        if (n <= 29 && w !== null) waypoints[n] = w;
      }
    }
  }
  var limit = 8;
  if (declared >= 9 && declared <= 30) {
    var all = true;
    for (var d = 0; d < declared; d++) if (waypoints[d] === undefined || waypoints[d] === 0 || waypoints[d] === -1) all = false;
    if (all) limit = declared;
  }
  var players = 0;
  while (players < limit && waypoints[players] !== undefined && waypoints[players] !== -1) players++;
  if (!mapSeen || players < 2) return null;
  var width = size ? size[2] : 0;
  var height = size ? size[3] : 0;
  if (width < 0 || height < 0 || width > MAP_MAX_CELLS || height > MAP_MAX_CELLS) return null;
  if (preview && (preview[2] > PREVIEW_MAX_SIDE || preview[3] > PREVIEW_MAX_SIDE)) return null;
  var tags: string[] = [];
  var given = gameModes.toLowerCase().split(",");
  for (var t = 0; t < given.length; t++) {
    var tag = given[t].replace(/\s+/g, "");
    tag = TAG_ALIASES[tag] || tag;
    if (MAP_TAGS.indexOf(tag) >= 0 && tags.indexOf(tag) < 0) tags.push(tag);
  }
  tags.sort(function (a, b) {
    return MAP_TAGS.indexOf(a) - MAP_TAGS.indexOf(b);
  });
  if (!tags.length) tags.push("standard");
  name = name.replace(/^\s+|\s+$/g, "");
  if (!name) name = fileName.replace(/\.(map|yrm|mpr)$/i, "").replace(/^\s+|\s+$/g, "");
  if (!name) name = sha ? sha.slice(0, 8) : "Untitled map";
  // No control characters in a name shown to others.
  // eslint-disable-next-line no-control-regex
  name = name.replace(/[\u0000-\u001f\u007f]/g, "").slice(0, 96);
  return {
    name: name,
    players: players,
    width: width,
    height: height,
    theater: theater.toUpperCase().slice(0, 32),
    game_modes: tags,
    coop_ais: 0,
    coop_players: [],
    coop_enemies: 0,
    preview: preview && pack.length ? { width: preview[2], height: preview[3], pack: pack.join("") } : null,
  };
}

// LZO1X decompression of one block into out from `at`, at most `most` bytes; answers where the
// output ended, or -1 on any malformed input. Literal runs and matches are copied whole by the
// runtime (set, copyWithin), not a byte at a time.
function lzoDecompress(src: Uint8Array, from: number, to: number, most: number, out: Uint8Array, at: number): number {
  var ip = from;
  var op = at;
  var limit = Math.min(out.length, at + most);
  var t = 0;
  var state = 0; // 0 loop, 1 first literal run, 2 match, 3 match done, 4 match next
  var byte = function (): number {
    if (ip >= to) throw "end";
    return src[ip++];
  };
  var literals = function (n: number): void {
    if (ip + n > to || op + n > limit) throw "overrun";
    out.set(src.subarray(ip, ip + n), op);
    ip += n;
    op += n;
  };
  var copy = function (back: number, n: number): void {
    var pos = op - back;
    if (pos < at || back <= 0 || op + n > limit) throw "bad match";
    // An overlapping match repeats its last `back` bytes: copy what exists, doubling each time.
    while (n > 0) {
      var k = Math.min(n, op - pos);
      (out as unknown as { copyWithin(target: number, start: number, end: number): void }).copyWithin(op, pos, pos + k);
      op += k;
      n -= k;
    }
  };
  var run = function (base: number): number {
    var n = 0;
    var b = byte();
    while (b === 0) {
      n += 255;
      if (n > 1 << 24) throw "run";
      b = byte();
    }
    return n + base + b;
  };
  try {
    if (src[ip] > 17) {
      t = byte() - 17;
      if (t < 4) state = 4;
      else {
        literals(t);
        state = 1;
      }
    }
    for (;;) {
      if (state === 0) {
        t = byte();
        if (t >= 16) {
          state = 2;
          continue;
        }
        literals(t === 0 ? run(15) + 3 : t + 3);
        state = 1;
      } else if (state === 1) {
        t = byte();
        if (t >= 16) {
          state = 2;
          continue;
        }
        copy(1 + 0x0800 + (t >> 2) + (byte() << 2), 3);
        state = 3;
      } else if (state === 2) {
        if (t >= 64) {
          var back2 = 1 + ((t >> 2) & 7) + (byte() << 3);
          copy(back2, (t >> 5) + 1);
        } else if (t >= 32) {
          var len = t & 31 ? (t & 31) + 2 : run(31) + 2;
          var b0 = byte();
          var b1 = byte();
          copy(1 + (b0 >> 2) + (b1 << 6), len);
        } else if (t >= 16) {
          var far = (t & 8) << 11;
          var len16 = t & 7 ? (t & 7) + 2 : run(7) + 2;
          var c0 = byte();
          var c1 = byte();
          var back = far + (c0 >> 2) + (c1 << 6);
          if (back === 0) return op; // end of stream
          copy(back + 0x4000, len16);
        } else {
          copy(1 + (t >> 2) + (byte() << 2), 2);
        }
        state = 3;
      } else if (state === 3) {
        t = src[ip - 2] & 3;
        state = t === 0 ? 0 : 4;
      } else {
        literals(t);
        t = byte();
        state = 2;
      }
    }
  } catch (_e) {
    return -1;
  }
}

// The preview's packed bytes: [PreviewPack] is standard base64. With the runtime at hand its
// own decoder does the work; null when it is no base64.
function previewPack(nk: nkruntime.Nakama | null, pack: string): Uint8Array | null {
  if (!nk) return base64Decode(pack);
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(pack) || pack.replace(/=+$/, "").length % 4 === 1) return null;
  try {
    return new Uint8Array(nk.base64Decode(pack.replace(/=+$/, ""), true));
  } catch (_e) {
    return null;
  }
}

// The preview's RGB pixels (3 bytes each, rows top down), or null when it does not decode
// to exactly the size it states.
function decodePreview(preview: { width: number; height: number; pack: string }, nk?: nkruntime.Nakama): Uint8Array | null {
  var want = preview.width * preview.height * 3;
  if (preview.width < 1 || preview.height < 1 || preview.width > PREVIEW_MAX_SIDE || preview.height > PREVIEW_MAX_SIDE) return null;
  var packed = previewPack(nk || null, preview.pack);
  if (!packed) return null;
  var out = new Uint8Array(want);
  var done = 0;
  var at = 0;
  // Blocks: compressed size and plain size (16-bit little endian each), then LZO1X data.
  while (at < packed.length && done < want) {
    if (at + 4 > packed.length) return null;
    var inSize = packed[at] | (packed[at + 1] << 8);
    var outSize = packed[at + 2] | (packed[at + 3] << 8);
    at += 4;
    if (inSize === 0 || at + inSize > packed.length || done + outSize > want) return null;
    var end = lzoDecompress(packed, at, at + inSize, outSize, out, done);
    if (end !== done + outSize) return null;
    done = end;
    at += inSize;
  }
  return done === want ? out : null;
}
