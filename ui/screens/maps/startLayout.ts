// Where a map's start positions fall on its thumbnail, from the map file's header.
import { readMapInfo, type Frame } from '../../game/mapInfo';

export interface StartPoint {
  x: number;
  y: number;
}

export interface StartLayout {
  aspect: number;
  points: StartPoint[];
}

interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

const clamp = (v: number) => Math.min(1, Math.max(0, v));

function localBox(local: Frame | null): Box | null {
  if (!local || local.width <= 1 || local.height <= 0) return null;
  return { x: 2 * local.x, y: local.y, w: 2 * local.width - 2, h: local.height };
}

/** The start markers of a map, or null when the bytes hold no map with a usable size. */
export function startLayout(bytes: Uint8Array): StartLayout | null {
  const info = readMapInfo(bytes);
  if (!info || info.width <= 1 || info.height <= 1) return null;
  const { width } = info;
  const full: Box = { x: 0, y: 0, w: 2 * width - 2, h: info.height - 1 };
  const local = localBox(info.local);
  const a = info.preview ? info.preview.width / info.preview.height : 0;
  let box = full;
  // The preview picture is cut to one of the two frames; the closer aspect tells which.
  if (local && !(info.preview && Math.abs(full.w / full.h - a) <= Math.abs(local.w / local.h - a))) box = local;
  const points: StartPoint[] = [];
  for (let i = 0; i < info.players; i++) {
    const v = info.waypoints.get(i) ?? 0;
    const X = v % 1000;
    const Y = Math.floor(v / 1000);
    points.push({
      x: clamp((X - Y + width - box.x) / box.w),
      y: clamp(((X + Y - width) / 2 - box.y) / box.h),
    });
  }
  return { aspect: a !== 0 ? a : box.w / box.h, points };
}
