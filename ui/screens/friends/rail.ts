// The friends rail's rules apart from the DOM: who is listed in which order, what each row offers,
// and the chat panel's line texts and limits.
import type { Friend } from '@heroiclabs/nakama-js';
import type { PresenceState } from '../../services/social';
import { avatarColour } from '../controls/avatar';

const PRESENCE_ORDER: readonly PresenceState[] = ['room', 'online', 'in_game', 'offline'];

export const INVITE_COOLDOWN_MS = 15_000;
export const CHAT_MAX_BYTES = 2048;
export const CHAT_MAX_CHARS = 2048;
export const SCROLL_SLACK_PX = 40;

/** A friend without a known presence counts as offline. */
export function presenceOf(presence: Readonly<Record<string, PresenceState>>, id: string): PresenceState {
  return presence[id] ?? 'offline';
}

/** Friends in rail order: in a room, online, in game, offline; then by name in the locale's collation. */
export function railOrder(
  friends: readonly Friend[],
  presence: Readonly<Record<string, PresenceState>>,
  collation: string,
): Friend[] {
  const rank = (f: Friend) => PRESENCE_ORDER.indexOf(presenceOf(presence, f.user?.id ?? ''));
  return [...friends].sort(
    (a, b) => rank(a) - rank(b) || (a.user?.username ?? '').localeCompare(b.user?.username ?? '', collation),
  );
}

/** How many of these friends are not offline. */
export function onlineCount(friends: readonly Friend[], presence: Readonly<Record<string, PresenceState>>): number {
  return friends.filter((f) => presenceOf(presence, f.user?.id ?? '') !== 'offline').length;
}

export interface RowContext {
  /** The friend's presence and room. */
  presence: PresenceState;
  theirRoom: string;
  /** The user's own room id (empty when in none), its mode and its member ids. */
  ownRoom: string;
  ownMode: string;
  members: readonly string[];
  inGame: boolean;
  friendId: string;
}

/** What a friend's row offers besides its menu: joining their room, inviting them, or neither. */
export function rowOffer(c: RowContext): 'join' | 'invite' | '' {
  const inOwn = (!!c.ownRoom && c.theirRoom === c.ownRoom) || c.members.includes(c.friendId);
  if (c.theirRoom && !inOwn && !c.inGame) return 'join';
  if (c.ownRoom && c.ownMode !== 'ranked' && c.presence !== 'offline' && !inOwn) return 'invite';
  return '';
}

export function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

/** The text a chat send goes out with, or null when nothing is to be sent. */
export function sendable(text: string): string | null {
  const trimmed = text.trim();
  if (!trimmed || utf8Bytes(trimmed) > CHAT_MAX_BYTES) return null;
  return trimmed;
}

/** "[hh:mm]" in local time. */
export function chatTime(at: number): string {
  const d = new Date(at);
  const two = (n: number) => String(n).padStart(2, '0');
  return `[${two(d.getHours())}:${two(d.getMinutes())}]`;
}

/** The name style of a user in chat: the same colour as their avatar. */
export function nameColor(userId: string, name: string): string {
  return `name-${avatarColour(userId, name)}`;
}

/** A line of the chat panel. */
export interface ChatLine {
  key: string;
  at: number;
  text: string;
  name?: string;
  color?: string;
  userId?: string;
  system?: boolean;
}

/** An item of the action menu. */
export interface MenuItem {
  key: string;
  label: string;
  group?: string;
  danger?: boolean;
  disabled?: boolean;
}
