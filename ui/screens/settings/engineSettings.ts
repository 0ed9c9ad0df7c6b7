// The engine's own INI file: the settings the launcher edits, read from its text and merged back
// into it. Every line the merge does not own stays as it was, so the file is handled one byte per
// character and written whole.

export type SettingGroup = 'display' | 'audio' | 'controls' | 'interface';

export type SettingKind =
  | { type: 'switch' }
  | { type: 'choice'; options: readonly number[] }
  | { type: 'volume' }
  | { type: 'range'; min: number; max: number; inverted?: boolean };

export interface Setting {
  id: string;
  group: SettingGroup;
  section: string;
  key: string;
  kind: SettingKind;
  fallback: number | boolean;
}

const ON_OFF = { type: 'switch' } as const;
const VOLUME = { type: 'volume' } as const;

/** In the order the panel shows them. */
export const SETTINGS: readonly Setting[] = [
  { id: 'fullScreen', group: 'display', section: 'KEST', key: 'FullScreen', kind: ON_OFF, fallback: false },
  { id: 'zoom', group: 'display', section: 'KEST', key: 'Zoom', kind: { type: 'choice', options: [0, 100, 150, 200, 250, 300, 350, 400] }, fallback: 0 },
  { id: 'sidebar', group: 'display', section: 'KEST', key: 'Sidebar', kind: { type: 'choice', options: [100, 150, 200] }, fallback: 100 },
  { id: 'originalShape', group: 'display', section: 'KEST', key: 'OriginalShape', kind: ON_OFF, fallback: false },
  { id: 'detail', group: 'display', section: 'Options', key: 'DetailLevel', kind: { type: 'choice', options: [0, 1, 2] }, fallback: 2 },
  { id: 'interpolation', group: 'display', section: 'KEST', key: 'RenderInterpolation', kind: ON_OFF, fallback: false },
  { id: 'yrStyle', group: 'display', section: 'KEST', key: 'YROriginalStyle', kind: ON_OFF, fallback: false },
  { id: 'soundVolume', group: 'audio', section: 'Audio', key: 'SoundVolume', kind: VOLUME, fallback: 0.7 },
  { id: 'voiceVolume', group: 'audio', section: 'Audio', key: 'VoiceVolume', kind: VOLUME, fallback: 0.7 },
  { id: 'scoreVolume', group: 'audio', section: 'Audio', key: 'ScoreVolume', kind: VOLUME, fallback: 0.4 },
  { id: 'inGameMusic', group: 'audio', section: 'Audio', key: 'InGameMusic', kind: ON_OFF, fallback: true },
  { id: 'scoreRepeat', group: 'audio', section: 'Audio', key: 'IsScoreRepeat', kind: ON_OFF, fallback: false },
  { id: 'scoreShuffle', group: 'audio', section: 'Audio', key: 'IsScoreShuffle', kind: ON_OFF, fallback: false },
  { id: 'scrollRate', group: 'controls', section: 'Options', key: 'ScrollRate', kind: { type: 'range', min: 0, max: 6, inverted: true }, fallback: 3 },
  { id: 'autoScroll', group: 'controls', section: 'Options', key: 'AutoScroll', kind: ON_OFF, fallback: true },
  { id: 'wheelZoom', group: 'controls', section: 'KEST', key: 'MouseWheelZoom', kind: ON_OFF, fallback: false },
  { id: 'shiftQueue', group: 'controls', section: 'KEST', key: 'ShiftQueue', kind: ON_OFF, fallback: false },
  { id: 'shiftQueueCount', group: 'controls', section: 'KEST', key: 'ShiftQueueCount', kind: { type: 'range', min: 1, max: 30 }, fallback: 5 },
  { id: 'tooltips', group: 'interface', section: 'Options', key: 'ToolTips', kind: ON_OFF, fallback: true },
  { id: 'actionLines', group: 'interface', section: 'Options', key: 'UnitActionLines', kind: ON_OFF, fallback: true },
  { id: 'cameoText', group: 'interface', section: 'Options', key: 'SidebarCameoText', kind: ON_OFF, fallback: true },
  { id: 'showHidden', group: 'interface', section: 'Options', key: 'ShowHidden', kind: ON_OFF, fallback: false },
];

export const GROUPS: readonly SettingGroup[] = ['display', 'audio', 'controls', 'interface'];

/** The host refuses to write more than this; a bigger file cannot be one the engine wrote. */
export const SETTINGS_LIMIT = 4 * 1024 * 1024;

export type SettingValues = Record<string, number | boolean>;

/** One character per byte, so that any 8-bit encoding comes back unchanged. */
export function bytesToText(bytes: ArrayLike<number>): string {
  let out = '';
  const CHUNK = 8192;
  for (let at = 0; at < bytes.length; at += CHUNK) {
    const part: number[] = [];
    for (let i = at; i < Math.min(at + CHUNK, bytes.length); i++) part.push((bytes[i] ?? 0) & 0xff);
    out += String.fromCharCode(...part);
  }
  return out;
}

export function textToBytes(text: string): Uint8Array {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 0xff;
  return out;
}

function splitLines(text: string): string[] {
  return text.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
}

/** The section a header line opens, lower-cased, or null for any other line. */
function headerOf(line: string): string | null {
  const m = /^\s*\[([^\]]*)\]/.exec(line);
  return m ? m[1]!.trim().toLowerCase() : null;
}

/** Whether a line sets `key` (not a comment, has "=", the trimmed text before it matches). */
function setsKey(line: string, key: string): boolean {
  if (line.trimStart().startsWith(';')) return false;
  const eq = line.indexOf('=');
  return eq >= 0 && line.slice(0, eq).trim().toLowerCase() === key.toLowerCase();
}

function rawValue(line: string): string {
  const after = line.slice(line.indexOf('=') + 1);
  const semi = after.indexOf(';');
  return (semi >= 0 ? after.slice(0, semi) : after).trim();
}

/** The last value the text gives the setting's key inside its section, or null. */
function findRaw(lines: readonly string[], s: Setting): string | null {
  const section = s.section.toLowerCase();
  let inside = false;
  let found: string | null = null;
  for (const line of lines) {
    const header = headerOf(line);
    if (header !== null) inside = header === section;
    else if (inside && setsKey(line, s.key)) found = rawValue(line);
  }
  return found;
}

/** The setting's value from its raw text, falling back to its default for anything unreadable. */
export function valueOf(s: Setting, raw: string | null): number | boolean {
  if (!raw) return s.fallback;
  if (s.kind.type === 'switch') {
    const c = raw[0]!.toLowerCase();
    if (c === 'y' || c === 't' || c === '1') return true;
    if (c === 'n' || c === 'f' || c === '0') return false;
    return s.fallback;
  }
  const m = /^[+-]?(\d+(\.\d*)?|\.\d+)/.exec(raw);
  if (!m) return s.fallback;
  let n = Number(m[0]);
  switch (s.kind.type) {
    case 'volume':
      return Math.min(1, Math.max(0, n));
    case 'range':
      return Math.min(s.kind.max, Math.max(s.kind.min, Math.trunc(n)));
    case 'choice':
      if (s.key === 'Zoom' && n >= 1 && n <= 3) n = Math.round(n * 100);
      return s.kind.options.includes(n) ? n : s.fallback;
  }
}

/** Every known setting's value in the file's text. */
export function readSettingsText(text: string): SettingValues {
  const lines = splitLines(text);
  const out: SettingValues = {};
  for (const s of SETTINGS) out[s.id] = valueOf(s, findRaw(lines, s));
  return out;
}

export function defaults(): SettingValues {
  return Object.fromEntries(SETTINGS.map((s) => [s.id, s.fallback]));
}

/** The value as the engine writes it. */
export function formatValue(s: Setting, v: number | boolean): string {
  if (s.kind.type === 'switch') return v ? 'yes' : 'no';
  if (s.kind.type === 'volume') return Number(v).toFixed(6);
  return String(Math.trunc(Number(v)));
}

const isBlank = (line: string): boolean => line.trim() === '';

/** Sets one key in the lines: the first match rewritten, later ones dropped, else added. */
function setLine(lines: string[], s: Setting, value: string): string[] {
  const section = s.section.toLowerCase();
  const out: string[] = [];
  let inside = false;
  let seen = false;
  let at = -1;
  let replaced = false;
  for (const line of lines) {
    const header = headerOf(line);
    if (header !== null) {
      inside = header === section;
      if (inside) {
        seen = true;
        at = out.length;
      }
      out.push(line);
      continue;
    }
    if (inside && setsKey(line, s.key)) {
      if (replaced) continue;
      replaced = true;
      out.push(`${line.slice(0, line.indexOf('='))}=${value}`);
      at = out.length - 1;
      continue;
    }
    if (inside && !isBlank(line)) at = out.length;
    out.push(line);
  }
  if (replaced) return out;
  if (seen) {
    out.splice(at + 1, 0, `${s.key}=${value}`);
    return out;
  }
  while (out.length > 0 && isBlank(out[out.length - 1]!)) out.pop();
  if (out.length > 0) out.push('');
  out.push(`[${s.section}]`, `${s.key}=${value}`, '');
  return out;
}

/**
 * The file's text with the changed settings written in, in table order; the line break style of
 * the text is kept.
 */
export function mergeSettingsText(text: string, changed: SettingValues): string {
  const sep = text.includes('\r\n') ? '\r\n' : '\n';
  let lines = splitLines(text);
  for (const s of SETTINGS) {
    if (!(s.id in changed)) continue;
    lines = setLine(lines, s, formatValue(s, changed[s.id]!));
  }
  return lines.join(sep);
}

/** The settings whose edited value differs from the loaded one. */
export function changedValues(loaded: SettingValues, edited: SettingValues): SettingValues {
  const out: SettingValues = {};
  for (const s of SETTINGS) if (edited[s.id] !== loaded[s.id]) out[s.id] = edited[s.id]!;
  return out;
}
