// Reads a map file's header (the engine's INI form): name, start positions, size and theater.

export interface Frame {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface MapInfo {
  name: string;
  players: number;
  width: number;
  height: number;
  theater: string;
  preview: Frame | null;
  local: Frame | null;
  waypoints: Map<number, number>;
}

const NAME_LIMIT = 96;
const DEFAULT_LIMIT = 8;

function leadingInt(text: string): number | null {
  const m = /^[+-]?\d+/.exec(text);
  return m ? Number(m[0]) : null;
}

function frame(text: string): Frame | null {
  const parts = text.split(',').map((p) => p.trim());
  if (parts.length !== 4 || parts.some((p) => !/^[+-]?\d+$/.test(p))) return null;
  const [x, y, width, height] = parts.map(Number) as [number, number, number, number];
  return { x, y, width, height };
}

/** The map's metadata, or null when the bytes hold no valid map. */
export function readMapInfo(bytes: Uint8Array): MapInfo | null {
  const text = new TextDecoder('windows-1252').decode(bytes);
  let section = '';
  let name = '';
  let declared = 0;
  let mapSeen = false;
  let width = 0;
  let height = 0;
  let theater = '';
  let preview: Frame | null = null;
  let local: Frame | null = null;
  const waypoints = new Map<number, number>();

  for (const raw of text.split('\n')) {
    const semi = raw.indexOf(';');
    const line = (semi >= 0 ? raw.slice(0, semi) : raw).replace(/\r$/, '').trim();
    if (!line) continue;
    if (line.startsWith('[')) {
      section = line.slice(1).replace(/\]$/, '');
      continue;
    }
    const eq = line.indexOf('=');
    if (eq < 0) continue;
    const key = line.slice(0, eq).trim();
    const value = line.slice(eq + 1).trim();
    switch (section) {
      case 'Basic':
        if (key === 'Name') name = value;
        else if (key === 'MaxPlayers') declared = leadingInt(value) ?? 0;
        break;
      case 'Preview':
        if (key === 'Size') {
          const f = frame(value);
          if (f && f.width > 0 && f.height > 0) preview = f;
        }
        break;
      case 'Map': {
        mapSeen = true;
        if (key === 'Size') {
          const f = frame(value);
          if (f) {
            width = f.width;
            height = f.height;
          }
        } else if (key === 'LocalSize') local = frame(value) ?? local;
        else if (key === 'Theater') theater = value;
        break;
      }
      case 'Waypoints': {
        if (!/^\d+$/.test(key)) break;
        const index = Number(key);
        const at = leadingInt(value);
        if (index <= 29 && at !== null) waypoints.set(index, at);
        break;
      }
    }
  }

  let limit = DEFAULT_LIMIT;
  if (declared >= 9 && declared <= 30) {
    let all = true;
    for (let i = 0; i < declared; i++) {
      const w = waypoints.get(i);
      if (w === undefined || w === 0 || w === -1) all = false;
    }
    if (all) limit = declared;
  }
  let players = 0;
  while (players < limit) {
    const w = waypoints.get(players);
    if (w === undefined || w === -1) break;
    players++;
  }
  if (!mapSeen || players < 2) return null;
  return {
    name: name.slice(0, NAME_LIMIT) || 'Untitled map',
    players,
    width,
    height,
    theater,
    preview,
    local,
    waypoints,
  };
}
