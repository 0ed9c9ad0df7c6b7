import type { Hub } from "./hub.js";
import type { MessageRow, Store, UserRow } from "./store.js";

export const rfc3339 = (ms: number): string => new Date(ms).toISOString();

// The public face of a user, as Nakama's ApiUser; never the e-mail or the password.
export function userJson(user: UserRow, hub: Hub, store: Store) {
  return {
    id: user.id,
    username: user.username,
    ...(user.display_name ? { display_name: user.display_name } : {}),
    metadata: user.metadata,
    online: hub.isOnline(user.id),
    edge_count: store.friendCount(user.id),
    create_time: rfc3339(user.create_time),
    update_time: rfc3339(user.update_time),
  };
}

export const directChannelId = (a: string, b: string): string => {
  const [one, two] = a < b ? [a, b] : [b, a];
  return `4.${one}.${two}.`;
};

export const roomChannelId = (name: string): string => `2...${name}`;

export function messageJson(m: MessageRow, persistent: boolean, where: { roomName?: string; one?: string; two?: string }) {
  return {
    channel_id: m.channel_id,
    message_id: m.id,
    code: m.code,
    sender_id: m.sender_id,
    username: m.username,
    content: m.content,
    create_time: rfc3339(m.create_time),
    update_time: rfc3339(m.create_time),
    persistent,
    ...(where.roomName ? { room_name: where.roomName } : {}),
    ...(where.one ? { user_id_one: where.one, user_id_two: where.two } : {}),
  };
}
