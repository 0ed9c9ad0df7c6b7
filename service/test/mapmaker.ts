import { createHash } from "node:crypto";

// Small maps of the engine's INI form, made in tests so that each shows one rule.
export interface MapSpec {
  name?: string;
  maxPlayers?: number;
  gameModes?: string;
  size?: string; // [Map] Size
  theater?: string;
  waypoints?: Record<number, number>;
  preview?: { width: number; height: number; rgb: number[] } | { size: string; pack: string };
  extra?: string;
  eol?: string;
}

// LZO1X blocks of literals only (the simplest valid stream), at most 238 bytes each.
export function packPreview(rgb: number[]): string {
  const out: number[] = [];
  for (let at = 0; at < rgb.length; at += 238) {
    const lit = rgb.slice(at, at + 238);
    while (lit.length < 4) lit.push(0); // never reached with whole pixels of 2+ points
    const block = [17 + lit.length, ...lit, 0x11, 0, 0];
    out.push(block.length & 255, block.length >> 8, lit.length & 255, lit.length >> 8, ...block);
  }
  return Buffer.from(out).toString("base64");
}

export function makeMap(spec: MapSpec = {}): Buffer {
  const eol = spec.eol ?? "\r\n";
  const lines: string[] = ["; made in a test", "[Basic]"];
  if (spec.name !== undefined) lines.push(`Name=${spec.name}`);
  if (spec.maxPlayers !== undefined) lines.push(`MaxPlayers=${spec.maxPlayers}`);
  if (spec.gameModes !== undefined) lines.push(`GameModes=${spec.gameModes}`);
  lines.push("[Map]", `Size=${spec.size ?? "0,0,50,60"}`, `Theater=${spec.theater ?? "TEMPERATE"}`);
  lines.push("[Waypoints]");
  for (const [k, v] of Object.entries(spec.waypoints ?? { 0: 10010, 1: 20020 })) lines.push(`${k}=${v}`);
  if (spec.preview) {
    const p = spec.preview;
    const size = "rgb" in p ? `0,0,${p.width},${p.height}` : p.size;
    const pack = "rgb" in p ? packPreview(p.rgb) : p.pack;
    lines.push("[Preview]", `Size=${size}`, "[PreviewPack]");
    for (let i = 0; i * 70 < pack.length; i++) lines.push(`${i + 1}=${pack.slice(i * 70, i * 70 + 70)}`);
  }
  if (spec.extra) lines.push(spec.extra);
  return Buffer.from(lines.join(eol) + eol, "utf8");
}

export const sha256 = (b: Buffer): string => createHash("sha256").update(b).digest("hex");
