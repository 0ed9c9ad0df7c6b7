// What the room screen works out from the room state: the seat choice lists, who may edit what,
// which seats show, the state badges and the hints. Plain functions so the tables can test them.
import { locale, t } from '../../services/catalogue';
import { filesDiffer, gameMode, type GameEndedPayload, type RoomState, type Slot } from '../../services/roomState';
import type { SelectOption } from '../controls/select';

export const SIDES = ['allied', 'soviet', 'yuri'] as const;
export type Side = (typeof SIDES)[number];

export const COUNTRIES: readonly { key: string; side: Side }[] = [
  { key: 'americans', side: 'allied' },
  { key: 'korea', side: 'allied' },
  { key: 'france', side: 'allied' },
  { key: 'germany', side: 'allied' },
  { key: 'britain', side: 'allied' },
  { key: 'libya', side: 'soviet' },
  { key: 'iraq', side: 'soviet' },
  { key: 'cuba', side: 'soviet' },
  { key: 'russia', side: 'soviet' },
  { key: 'yuri', side: 'yuri' },
];

export const COLORS: readonly { key: string; hex: string }[] = [
  { key: 'gold', hex: '#f2c418' },
  { key: 'red', hex: '#e3262b' },
  { key: 'blue', hex: '#183bff' },
  { key: 'green', hex: '#2fb84a' },
  { key: 'orange', hex: '#ff8a00' },
  { key: 'sky', hex: '#29b6e8' },
  { key: 'purple', hex: '#ab14f0' },
  { key: 'pink', hex: '#ff6fb5' },
];

/** AI difficulty in the order offered: easy, normal, hard. */
export const DIFFICULTIES: readonly { value: number; key: string }[] = [
  { value: 2, key: 'easy' },
  { value: 1, key: 'normal' },
  { value: 0, key: 'hard' },
];

export const CREDITS = [2500, 5000, 7500, 10000, 15000, 20000, 30000, 50000, 100000] as const;
export const SPEED_COUNT = 7;
export const OPTION_KEYS = [
  'short_game',
  'bases',
  'bridge_destroy',
  'superweapons',
  'build_off_ally',
  'crates',
  'mcv_redeploy',
  'fog_of_war',
  'multi_engineer',
  'harvester_truce',
  'allies_allowed',
] as const;

const MAX_TEAMS = 30;
/** Above this many seated players colours may repeat. */
const UNIQUE_COLOURS_UP_TO = 8;
export const JOIN = '；';

export const isSeated = (s: Slot): boolean => s.kind === 'human' || s.kind === 'ai';

export function difficultyLabel(d: number | undefined): string {
  const found = DIFFICULTIES.find((x) => x.value === (d ?? 1)) ?? DIFFICULTIES[1]!;
  return t(`difficulty.${found.key}`);
}

export function countryLabel(c: number | undefined): string {
  const found = COUNTRIES[c ?? -1];
  return found ? t(`countries.${found.key}`) : t('room.random');
}

/** The emblem icon of a country: its side's, or none for random. */
export function countryIcon(c: number | undefined): string {
  const found = COUNTRIES[c ?? -1];
  return found ? `faction-${found.side}` : '';
}

export function colorLabel(c: number | undefined): string {
  const found = COLORS[c ?? -1];
  return found ? t(`colors.${found.key}`) : t('room.random');
}

export function editableRoom(room: RoomState | null): boolean {
  return !!room && room.phase === 'open' && room.mode !== 'ranked';
}

/** My own human seat, or an AI seat when I am the host, in a room open for changes. */
export function seatEditable(room: RoomState | null, index: number, me: string): boolean {
  const s = room?.slots?.[index];
  if (!room || !s || !editableRoom(room)) return false;
  if (s.kind === 'human') return s.user_id === me;
  return s.kind === 'ai' && room.host_id === me;
}

export function countryChoices(room: RoomState): SelectOption<number>[] {
  const m = gameMode(room.game_mode);
  const limit = m.coop && Array.isArray(room.map?.coop_players) ? (room.map.coop_players as unknown[]).map(Number) : null;
  const out: SelectOption<number>[] = [{ value: -1, label: t('room.random'), swatch: '?' }];
  for (const side of SIDES) {
    COUNTRIES.forEach((c, i) => {
      if (c.side !== side || (limit && !limit.includes(i))) return;
      out.push({ value: i, label: t(`countries.${c.key}`), group: t(`sides.${side}`) });
    });
  }
  return out;
}

export function colorChoices(room: RoomState, index: number): SelectOption<number>[] {
  const slots = room.slots ?? [];
  const unique = slots.filter(isSeated).length <= UNIQUE_COLOURS_UP_TO;
  const taken = new Set(slots.filter((s, i) => i !== index && isSeated(s)).map((s) => s.color ?? -1));
  return [
    { value: -1, label: t('room.random'), swatch: '?' },
    ...COLORS.map((c, i) => ({
      value: i,
      label: t(`colors.${c.key}`),
      swatch: c.hex,
      disabled: unique && taken.has(i),
    })),
  ];
}

export function teamChoices(room: RoomState): SelectOption<number>[] {
  const out: SelectOption<number>[] = [{ value: -1, label: t('room.none') }];
  if (!gameMode(room.game_mode).allies) return out;
  const seated = (room.slots ?? []).filter(isSeated).length;
  const k = Math.min(MAX_TEAMS, Math.max(2, seated));
  for (let i = 0; i < k; i++) out.push({ value: i, label: String(i + 1) });
  return out;
}

/** Start positions of the map, less the co-op AIs' in a co-op mode. */
export function startCount(room: RoomState): number {
  const players = Number(room.map?.players ?? 0) || 0;
  const ais = gameMode(room.game_mode).coop ? Number(room.map?.coop_ais ?? 0) || 0 : 0;
  return Math.max(0, players - ais);
}

export function startChoices(room: RoomState, index: number): SelectOption<number>[] {
  const slots = room.slots ?? [];
  const taken = new Set(slots.filter((s, i) => i !== index && isSeated(s)).map((s) => s.start ?? -2));
  const out: SelectOption<number>[] = [{ value: -2, label: t('room.auto') }];
  for (let i = 0; i < startCount(room); i++) out.push({ value: i, label: String(i + 1), disabled: taken.has(i) });
  return out;
}

export function difficultyChoices(): SelectOption<number>[] {
  return DIFFICULTIES.map((d) => ({ value: d.value, label: t('room.ai', { d: t(`difficulty.${d.key}`) }) }));
}

/** Indices of the rows shown: every seated seat and the first open one, or all when unfolded. */
export function visibleSeats(slots: readonly Slot[], unfolded: boolean): number[] {
  if (unfolded) return slots.map((_, i) => i);
  const firstOpen = slots.findIndex((s) => s.kind === 'open');
  return slots.map((_, i) => i).filter((i) => isSeated(slots[i]!) || i === firstOpen);
}

export interface Badge {
  tone: 'ready' | 'idle' | 'pending';
  key: string;
}

export function seatBadge(room: RoomState, s: Slot): Badge {
  if (s.kind === 'ai') return { tone: 'ready', key: 'room.readyState' };
  const id = s.user_id ?? '';
  return memberBadge(room, id, !!room.members?.find((m) => m.user_id === id)?.connected);
}

/** The badge of a member, seated or watching. */
export function memberBadge(room: RoomState, id: string, connected: boolean): Badge {
  if (!connected) return { tone: 'idle', key: 'room.disconnected' };
  if (id === room.host_id) return { tone: 'ready', key: 'room.host' };
  if (room.ready?.[id]?.revision === room.revision) return { tone: 'ready', key: 'room.readyState' };
  if (room.map_status?.[id] === 'downloading') return { tone: 'pending', key: 'room.preparing' };
  return { tone: 'idle', key: 'room.notReady' };
}

export interface Resources {
  ready: boolean;
  reason?: string;
}

export function resourceHint(res: Resources): string {
  if (res.reason === 'loading' && !res.ready) return t('room.hintEngine');
  if (res.ready) return '';
  return res.reason === 'no_resources' ? t('room.hintResources') : t('room.hintEngineFailed');
}

/** The blockers as one line; "files_mismatch" names whose files differ from the host's. */
export function blockerText(keys: readonly string[], room?: RoomState | null): string {
  const members = room?.members ?? [];
  const names = filesDiffer(room ?? null)
    .map((id) => members.find((m) => m.user_id === id)?.name || id)
    .join(locale.value === 'en' ? ', ' : '、');
  return keys.map((k) => (k === 'files_mismatch' ? t(`blockers.${k}`, { names }) : t(`blockers.${k}`))).join(JOIN);
}

export interface HintInput {
  room: RoomState;
  hostView: boolean;
  ready: boolean;
  mapInstalled: boolean;
  resources: Resources;
  blockers: readonly string[];
}

/** The line above the big button: why the host cannot start, or what a guest waits for. */
export function actionHint(x: HintInput): string {
  if (x.room.phase !== 'open') return '';
  const res = resourceHint(x.resources);
  if (x.hostView) return res || blockerText(x.blockers, x.room);
  if (x.ready) return '';
  return res || (x.mapInstalled ? '' : t('room.hintMap'));
}

/** The abort text of a game that failed to start. */
export function abortText(e: Pick<GameEndedPayload, 'code' | 'message'> | null | undefined): string {
  const code = e?.code ?? '';
  const key = `abort.${code}`;
  if (code && t(key) !== key) return t(key);
  return code || e?.message || '';
}

/** A chat line's system text; a failed start's argument is read as an abort code. */
export function systemLine(kind: string, text: string): string {
  const s = kind === 'start_failed' ? abortText({ code: text }) : text;
  return t(`system.${kind}`, { s });
}

/** Seats a bulk action works on, as they are when chosen. */
export function bulkTargets(slots: readonly Slot[], choice: string): number[] {
  const want = choice === 'open' ? 'closed' : 'open';
  return slots.map((s, i) => (s.kind === want ? i : -1)).filter((i) => i >= 0);
}

export interface ReadyWatch {
  phaseBefore: string;
  phaseNow: string;
  revisionBefore: number;
  revisionNow: number;
  host: boolean;
  readyBefore: boolean;
  readyNow: boolean;
  /** When I last changed my own seat; 0 when never. */
  lastSeatChange: number;
  now: number;
}

const OWN_CHANGE_GRACE_MS = 3000;

/** Whether a guest lost the ready mark to someone else's change and should hear about it. */
export function readyWasReset(x: ReadyWatch): boolean {
  return (
    x.revisionBefore !== x.revisionNow &&
    x.phaseBefore === 'open' &&
    x.phaseNow === 'open' &&
    !x.host &&
    x.readyBefore &&
    !x.readyNow &&
    x.now - x.lastSeatChange > OWN_CHANGE_GRACE_MS
  );
}

export function creditsText(n: number, locale: string): string {
  return `$${n.toLocaleString(locale)}`;
}

/** The map's theater as a label: its message when there is one, else itself; "—" when empty. */
export function theaterLabel(theater: unknown): string {
  const raw = typeof theater === 'string' ? theater : '';
  if (!raw) return '—';
  const key = `theaters.${raw.toUpperCase()}`;
  return t(key) === key ? raw : t(key);
}

/** Option keys, the enabled ones first, each group in the table's order. */
export function optionChips(options: Record<string, unknown> | undefined): { key: string; on: boolean }[] {
  const all = OPTION_KEYS.map((key) => ({ key, on: options?.[key] === true }));
  return [...all.filter((o) => o.on), ...all.filter((o) => !o.on)];
}
