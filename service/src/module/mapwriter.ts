// The project's own map writer: multiplayer maps of the engine's INI form with plain clear
// ground, ore fields, start positions on a ring and a preview picture of what is on them. The
// output depends on the design alone (integer arithmetic and square roots only), so every host
// writes the same bytes.

interface MapDesign {
  name: string;
  players: number; // 2 to 8 starts
  width: number; // [Map] Size, in cells
  height: number;
  theater: string;
  modes: string; // [Basic] GameMode
  seed: number; // varies the ore and the ground's shading
}

// ---- packing: LZO1X for the tile and preview packs, LCW (format 80) for the overlay packs;
// both in blocks of at most 8192 bytes, each behind its packed and its plain size (16-bit LE).

var PACK_BLOCK = 8192;

// LZO1X of `data`: every byte but those at the `differs` positions (sorted) equals the one
// `dist` back, so the packer copies from there wherever three or more such bytes follow each
// other and writes the rest as literals. The caller knows where its data repeats (a tile
// record, a pixel), which spares a search: Nakama's interpreter runs this at start-up, where a
// byte-by-byte search over the map takes seconds. Literal runs of 1 to 3 bytes after a match
// ride in the match's low bits, as the format asks; longer ones get an instruction of their own.
function lzoPack(data: Uint8Array, dist: number, differs: number[]): Uint8Array {
  // Literals cost at most one byte in 255 more than themselves; matches are shorter than what they copy.
  var out = new Uint8Array(data.length + Math.ceil(data.length / 8) + 8 * Math.ceil(data.length / PACK_BLOCK) + 8);
  var o = 0;
  var d = 0;
  var runLength = function (rest: number): void {
    while (rest > 255) {
      out[o++] = 0;
      rest -= 255;
    }
    out[o++] = rest;
  };
  for (var from = 0; from < data.length; from += PACK_BLOCK) {
    var to = Math.min(data.length, from + PACK_BLOCK);
    var head = o;
    o += 4;
    var first = true;
    var tail = -1; // where the last match keeps the count of literals after it
    // A block stands alone: its first `dist` bytes have nothing to copy from.
    var ip = Math.min(to, from + dist);
    var lit = from;
    while (d < differs.length && differs[d] < ip) d++;
    for (;;) {
      var stop = d < differs.length && differs[d] < to ? differs[d] : to;
      var len = stop - ip;
      if (len >= 3 || ip >= to) {
        // The literals before the match (or the block's end).
        var end = len >= 3 ? ip : to;
        var n = end - lit;
        if (n > 0) {
          if (first && n <= 238) out[o++] = 17 + n;
          else if (!first && n <= 3) out[tail] |= n;
          else if (n <= 18) out[o++] = n - 3;
          else {
            out[o++] = 0;
            runLength(n - 18);
          }
          out.set(data.subarray(lit, end), o);
          o += n;
        }
        if (ip >= to) break;
        var back = dist - 1;
        first = false;
        if (len <= 8 && back < 2048) {
          tail = o;
          out[o++] = ((len - 1) << 5) | ((back & 7) << 2);
          out[o++] = back >> 3;
        } else {
          if (len - 2 <= 31) out[o++] = 32 | (len - 2);
          else {
            out[o++] = 32;
            runLength(len - 33);
          }
          tail = o;
          out[o++] = (back & 63) << 2;
          out[o++] = back >> 6;
        }
        lit = stop;
      }
      // The differing byte joins the literals.
      if (stop < to) d++;
      ip = Math.min(to, stop + 1);
    }
    out[o++] = 17;
    out[o++] = 0;
    out[o++] = 0;
    var size = o - head - 4;
    out[head] = size & 255;
    out[head + 1] = size >> 8;
    out[head + 2] = (to - from) & 255;
    out[head + 3] = (to - from) >> 8;
  }
  return out.subarray(0, o);
}

// LCW of `size` bytes that are `fill` but at the given places (sorted, with their values):
// runs of one value as fills, the rest as literal copies of up to 63 bytes, each block ended.
// Works from the places alone, never byte by byte over the whole.
function lcwPackSparse(size: number, fill: number, places: number[], values: number[]): Uint8Array {
  var out: number[] = [];
  var next = 0;
  for (var at = 0; at < size; at += PACK_BLOCK) {
    var end = Math.min(size, at + PACK_BLOCK);
    var body: number[] = [];
    var lit: number[] = [];
    var flush = function (): void {
      if (!lit.length) return;
      body.push(0x80 | lit.length);
      for (var k = 0; k < lit.length; k++) body.push(lit[k]);
      lit = [];
    };
    var run = function (value: number, count: number): void {
      if (count >= 4) {
        flush();
        body.push(0xfe, count & 255, count >> 8, value);
        return;
      }
      for (var k = 0; k < count; k++) {
        lit.push(value);
        if (lit.length === 63) flush();
      }
    };
    var pos = at;
    while (pos < end) {
      var stop = next < places.length && places[next] < end ? places[next] : end;
      if (stop > pos) {
        run(fill, stop - pos);
        pos = stop;
        continue;
      }
      var value = values[next];
      var count = 0;
      while (next < places.length && pos + count < end && places[next] === pos + count && values[next] === value) {
        next++;
        count++;
      }
      run(value, count);
      pos += count;
    }
    flush();
    body.push(0x80);
    out.push(body.length & 255, body.length >> 8, (end - at) & 255, (end - at) >> 8);
    for (var i = 0; i < body.length; i++) out.push(body[i]);
  }
  return new Uint8Array(out);
}

// A packed section: numbered lines of 70 characters.
function packLines(section: string, text: string): string[] {
  var lines = ["[" + section + "]"];
  for (var i = 0; i * 70 < text.length; i++) lines.push(i + 1 + "=" + text.slice(i * 70, i * 70 + 70));
  return lines;
}

// ---- the ground

// The cell shown at a screen point (in cell units); its column and row round to the grid.
function cellAt(width: number, sx: number, sy: number): { x: number; y: number } {
  var dx = Math.round(sx * 2);
  var dy = Math.round(sy * 2);
  if ((dx + dy) % 2) dy -= 1;
  var x = (dx + dy) / 2 + 1;
  return { x: x, y: dy - x + width + 1 };
}

// A deterministic pseudo-random stream (Park-Miller: products stay exact in doubles).
function seededStream(seed: number): () => number {
  var s = (seed % 2147483646) + 1;
  return function (): number {
    s = (s * 48271) % 2147483647;
    return s;
  };
}

// Unit directions for the starts, a ring's worth a step apart (no trigonometry: every host
// computes the same).
var RING_DIRECTIONS: { [players: number]: number[][] } = {
  2: [[-0.7071, -0.7071], [0.7071, 0.7071]],
  3: [[0, -1], [0.866, 0.5], [-0.866, 0.5]],
  4: [[-0.7071, -0.7071], [0.7071, 0.7071], [0.7071, -0.7071], [-0.7071, 0.7071]],
  5: [[0, -1], [0.9511, -0.309], [0.5878, 0.809], [-0.5878, 0.809], [-0.9511, -0.309]],
  6: [[-0.5, -0.866], [0.5, 0.866], [0.5, -0.866], [-0.5, 0.866], [1, 0], [-1, 0]],
  7: [[0, -1], [0.7818, -0.6235], [0.9749, 0.2225], [0.4339, 0.901], [-0.4339, 0.901], [-0.9749, 0.2225], [-0.7818, -0.6235]],
  8: [[-0.7071, -0.7071], [0.7071, 0.7071], [0.7071, -0.7071], [-0.7071, 0.7071], [0, -1], [0, 1], [1, 0], [-1, 0]],
};

interface WrittenMap {
  text: string; // the whole file, ASCII
  starts: { x: number; y: number }[];
  preview: { width: number; height: number };
}

// Writes one map. Starts sit on a ring around the playable area's middle, each with an ore
// field towards the middle, and a larger field lies in the middle itself. `base64` is standard
// base64 with padding (the runtime's own, which is native).
function writeMap(d: MapDesign, base64: (bytes: Uint8Array) => string): WrittenMap {
  var w = d.width;
  var h = d.height;
  var local = [2, 4, w - 4, h - 10];
  var cx = local[0] + local[2] / 2;
  var cy = local[1] + local[3] / 2;
  var random = seededStream(d.seed);

  // Ore by the overlay's cell index (y × 512 + x): its look (the overlay) times 256 plus its
  // density, plus one; 0 is none.
  var ore = new Int32Array(262144);
  var places: number[] = [];
  var oreField = function (fx: number, fy: number, radius: number): void {
    // The screen's half-cell grid around the field, a column and a row of the same parity a cell.
    for (var dy = Math.floor((fy - radius) * 2); dy <= Math.ceil((fy + radius) * 2); dy++) {
      for (var dx = Math.floor((fx - radius) * 2); dx <= Math.ceil((fx + radius) * 2); dx++) {
        if ((dx + dy) % 2 || dx < 0 || dy < 0 || dx > w * 2 - 2 || dy > h * 2 - 1) continue;
        var ex = dx / 2 - fx;
        var ey = dy / 2 - fy;
        // A unit across and a unit down are the same length on the ground.
        var dist = Math.sqrt(ex * ex + ey * ey);
        var x = (dx + dy) / 2 + 1;
        var at = (dy - x + w + 1) * 512 + x;
        if (dist > radius || ore[at]) continue;
        // The ore overlays, in their twelve looks; denser towards the middle.
        ore[at] = (102 + (random() % 12)) * 256 + Math.max(3, 11 - Math.floor((dist * 8) / radius)) + 1;
        places.push(at);
      }
    }
  };

  var ring = RING_DIRECTIONS[d.players];
  var starts: { x: number; y: number }[] = [];
  for (var p = 0; p < d.players; p++) {
    var sx = cx + ring[p][0] * local[2] * 0.36;
    var sy = cy + ring[p][1] * local[3] * 0.36;
    starts.push(cellAt(w, sx, sy));
    // Ore a few cells from the start, towards the middle.
    var tx = cx - sx;
    var ty = cy - sy;
    var len = Math.sqrt(tx * tx + ty * ty);
    oreField(sx + (tx / len) * 6, sy + (ty / len) * 6, 2.6);
  }
  oreField(cx, cy, 3.5);
  places.sort(function (a, b) {
    return a - b;
  });
  var looks: number[] = [];
  var densities: number[] = [];
  for (var q = 0; q < places.length; q++) {
    looks.push((ore[places[q]] - 1) >> 8);
    densities.push((ore[places[q]] - 1) & 255);
  }

  // Tiles: every cell of the diamond, row by row of the screen, clear ground (tile 0) at level 0;
  // 11 bytes a cell, of which only the cell's x and y differ from the cell before.
  var count = h * (w * 2 - 1);
  var iso = new Uint8Array(count * 11);
  var isoDiffers: number[] = [];
  var lastX = -1;
  var lastY = -1;
  for (var i = 0; i < count; i++) {
    var col = i % (w * 2 - 1);
    var dy = Math.floor(i / (w * 2 - 1)) * 2 + (col % 2);
    var x = (col + dy) / 2 + 1;
    var y = dy - x + w + 1;
    var b = i * 11;
    iso[b] = x & 255;
    iso[b + 1] = x >> 8;
    iso[b + 2] = y & 255;
    iso[b + 3] = y >> 8;
    if ((x & 255) !== (lastX & 255)) isoDiffers.push(b);
    if (x >> 8 !== lastX >> 8) isoDiffers.push(b + 1);
    if ((y & 255) !== (lastY & 255)) isoDiffers.push(b + 2);
    if (y >> 8 !== lastY >> 8) isoDiffers.push(b + 3);
    lastX = x;
    lastY = y;
  }

  // The preview: the whole map at two pixels a cell across and one down, the playable area
  // lit, the ground in patches of a few cells, ore in gold. Colours are 0xRRGGBB.
  var pw = w * 2;
  var ph = h;
  var base = d.theater === "SNOW" ? 0xd6dee6 : d.theater === "DESERT" ? 0xb89868 : 0x58743c;
  var tone = function (color: number, add: number, dim: boolean): number {
    var out = 0;
    for (var shift = 16; shift >= 0; shift -= 8) {
      var v = ((color >> shift) & 255) + add;
      if (dim) v = Math.floor(v * 0.35);
      out = out * 256 + Math.max(0, Math.min(255, v));
    }
    return out;
  };
  var grounds = [tone(base, -6, false), tone(base, 0, false), tone(base, 6, false), tone(base, -6, true), tone(base, 0, true), tone(base, 6, true)];
  var golds: number[] = [];
  for (var g = 0; g < 24; g++) golds.push(tone(0x967018 + (g % 12) * 0x080600, 0, g >= 12));
  var rgb = new Uint8Array(pw * ph * 3);
  var rgbDiffers: number[] = [];
  var last = -1;
  for (var py = 0; py < ph; py++) {
    var rowInside = py >= local[1] && py < local[1] + local[3];
    for (var px = 0; px < pw; px++) {
      // The cell under the pixel: column px, row 2 × py, moved up a half row to the grid.
      var cy2 = py * 2 - (px % 2);
      var cxx = (px + cy2) / 2 + 1;
      var cyy = cy2 - cxx + w + 1;
      var dim = !(rowInside && px >= local[0] * 2 && px < (local[0] + local[2]) * 2) ? 1 : 0;
      var found = cxx >= 0 && cyy >= 0 ? ore[cyy * 512 + cxx] : 0;
      // Ground in diamonds of 4 × 4 cells, each of one of three shades.
      var patch = (((cxx + 512) >> 2) * 7919) ^ (((cyy + 512) >> 2) * 104729);
      var color = found ? golds[(((found - 1) & 255) % 12) + dim * 12] : grounds[(patch % 3) + dim * 3];
      var pixel = (py * pw + px) * 3;
      rgb[pixel] = color >> 16;
      rgb[pixel + 1] = (color >> 8) & 255;
      rgb[pixel + 2] = color & 255;
      if (color !== last) {
        if (color >> 16 !== last >> 16) rgbDiffers.push(pixel);
        if (((color >> 8) & 255) !== ((last >> 8) & 255)) rgbDiffers.push(pixel + 1);
        if ((color & 255) !== (last & 255)) rgbDiffers.push(pixel + 2);
        last = color;
      }
    }
  }

  var lines: string[] = [
    "; " + d.name + ", written by the KESTREL map writer",
    "[Basic]",
    "Name=" + d.name,
    "Author=KESTREL",
    "Percent=0",
    "GameMode=" + d.modes,
    "HomeCell=98",
    "InitTime=10000",
    "Official=no",
    "EndOfGame=no",
    "FreeRadar=no",
    "MaxPlayer=" + d.players,
    "MinPlayer=2",
    "SkipScore=no",
    "TrainCrate=no",
    "TruckCrate=no",
    "AltHomeCell=99",
    "OneTimeOnly=no",
    "CarryOverCap=0",
    "NewINIFormat=4",
    "NextScenario=",
    "SkipMapSelect=no",
    "CarryOverMoney=0.000000",
    "AltNextScenario=",
    "MultiplayerOnly=1",
    "IceGrowthEnabled=no",
    "VeinGrowthEnabled=no",
    "TiberiumGrowthEnabled=yes",
    "IgnoreGlobalAITriggers=no",
    "TiberiumDeathToVisceroid=no",
    "",
    "[Map]",
    "Size=0,0," + w + "," + h,
    "Theater=" + d.theater,
    "LocalSize=" + local.join(","),
    "",
    "[Waypoints]",
  ];
  for (var s = 0; s < starts.length; s++) lines.push(s + "=" + (starts[s].y * 1000 + starts[s].x));
  lines.push(
    "",
    "[Lighting]",
    "Red=1.000000",
    "Green=1.000000",
    "Blue=1.000000",
    "Level=0.030000",
    "Ground=0.000000",
    "Ambient=1.000000",
    "IonRed=0.800000",
    "IonGreen=0.800000",
    "IonBlue=1.000000",
    "IonLevel=0.030000",
    "IonGround=0.000000",
    "IonAmbient=0.800000",
    "",
    "[SpecialFlags]",
    "Inert=no",
    "FogOfWar=no",
    "IonStorms=no",
    "MCVDeploy=no",
    "Meteorites=no",
    "Visceroids=no",
    "FixedAlliance=no",
    "TiberiumGrows=yes",
    "InitialVeteran=no",
    "HarvesterImmune=no",
    "TiberiumSpreads=yes",
    "TiberiumExplosive=no",
    "DestroyableBridges=yes",
    "",
    "[Preview]",
    "Size=0,0," + pw + "," + ph,
    "",
  );
  lines = lines.concat(packLines("PreviewPack", base64(lzoPack(rgb, 3, rgbDiffers))));
  lines.push("");
  lines = lines.concat(packLines("IsoMapPack5", base64(lzoPack(iso, 11, isoDiffers))));
  lines.push("");
  lines = lines.concat(packLines("OverlayPack", base64(lcwPackSparse(262144, 255, places, looks))));
  lines.push("");
  lines = lines.concat(packLines("OverlayDataPack", base64(lcwPackSparse(262144, 0, places, densities))));
  lines.push("");
  return { text: lines.join("\r\n"), starts: starts, preview: { width: pw, height: ph } };
}
