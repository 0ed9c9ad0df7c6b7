// @vitest-environment node
// Rooms between signed-in page stores side by side, against a real local game service with the
// real client: creating, listing, joining, seats, readiness, starting, the host leaving and kicks.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fakeGameSession } from '../game/fake-adapter';
import { useLobbyStore } from './lobby';
import { useRoomStore } from './room';
import { eventually, registerOnline, startService, type RunningService } from './service-harness';
import type { useSessionStore } from './session';

const BUILD = 'kest-1.0';
const SHA = 'ab'.repeat(32);

let service: RunningService | undefined;
let url = '';
// Every user's game session logs here: what the stores hand the game, in turn.
const played: string[] = [];
const launched = () => played.filter((l) => l.startsWith('launch ')).map((l) => l.slice(7));

beforeAll(async () => {
  service = await startService('kest-rooms-', { env: { KEST_ROOM_GRACE_MS: '400', KEST_ROOM_EMPTY_MS: '400' } });
  url = service.url;
}, 30_000);

afterAll(async () => {
  for (const u of users) {
    u.room.dispose();
    u.lobby.dispose();
    u.session.dispose();
  }
  await service?.stop();
});

interface User {
  name: string;
  session: ReturnType<typeof useSessionStore>;
  room: ReturnType<typeof useRoomStore>;
  lobby: ReturnType<typeof useLobbyStore>;
}
const users: User[] = [];

async function signedIn(name: string): Promise<User> {
  const session = await registerOnline(url, name);
  await fakeGameSession({ build: BUILD, log: played });
  const user = { name, session, room: useRoomStore(), lobby: useLobbyStore() };
  users.push(user);
  return user;
}

async function create(host: User, extra: Record<string, unknown> = {}): Promise<string> {
  const answer = await host.session.rpc<{ room_id: string }>('room.create', {
    name: 'Evening',
    mode: 'normal',
    game_mode: 1,
    password: '',
    map_sha256: SHA,
    capacity: 4,
    build: BUILD,
    ...extra,
  });
  return answer.room_id;
}

const seatOf = (u: User, of: User) => (u.room.room?.slots ?? []).findIndex((s) => s.user_id === of.session.userId);

describe('rooms on the real service', () => {
  let ann: User;
  let bob: User;
  let id = '';

  it('a created room reaches the other user\'s watched list by stream, and joins need its password', async () => {
    ann = await signedIn('ann');
    bob = await signedIn('bob');
    bob.lobby.build = BUILD;
    await bob.lobby.watch();
    await bob.lobby.refresh();
    expect(bob.lobby.watching).toBe(true);

    id = await create(ann, { password: 'pw' });
    await ann.room.join(id, 'pw');
    await eventually(() => expect(ann.room.room?.host_id).toBe(ann.session.userId));
    await eventually(() =>
      expect(bob.lobby.rooms.find((r) => r.id === id)).toMatchObject({ players: 1, locked: true, phase: 'open' }),
    );

    await expect(bob.room.join(id, 'wrong')).rejects.toThrow('room_password');
    expect(bob.room.roomId).toBe('');
    await bob.room.join(id, 'pw');
    await eventually(() => expect(bob.room.room?.members?.map((m) => m.name)).toEqual(['ann', 'bob']));
    expect(seatOf(bob, bob)).toBe(1);
    await eventually(() => expect(bob.lobby.rooms.find((r) => r.id === id)?.players).toBe(2));
  }, 30_000);

  it('seats, sides and teams move on the service and each store sees them', async () => {
    // One field a request: the service refuses two at once.
    await bob.room.setSlot(1, { color: 3 });
    await bob.room.setSlot(1, { country: 2 });
    // Two seated: teams 1 and 2 (0 and 1 on the wire), as the screen offers them.
    await ann.room.setSlot(1, { team: 1 });
    await ann.room.setSlot(0, { team: 0 });
    await eventually(() =>
      expect(ann.room.room?.slots?.slice(0, 2).map((s) => [s.team, s.color, s.country])).toEqual([
        [0, ann.room.room?.slots?.[0]?.color, ann.room.room?.slots?.[0]?.country],
        [1, 3, 2],
      ]),
    );
    // The service's refusals come back as the request's error key. A seat change is confirmed
    // by any newer state, so a refusal only shows once no other change is on its way.
    await eventually(() => expect(bob.room.room?.seq).toBe(ann.room.room?.seq));
    await expect(bob.room.setSlot(0, { color: 4 })).rejects.toThrow('forbidden');
    await expect(ann.room.setSlot(0, { color: 3 })).rejects.toThrow('color_taken');
    await expect(ann.room.setSlot(1, { team: 2 })).rejects.toThrow('invalid_request');
    await bob.room.takeSlot(2);
    expect(seatOf(bob, bob)).toBe(2);
    await eventually(() => expect(seatOf(ann, bob)).toBe(2));
  }, 30_000);

  it('chat and the room name cross the room in any script', async () => {
    const lines = ['好', 'héllo', '冰雪 ❄ 🦅'];
    for (const text of lines) await bob.room.sendChat(text);
    for (const u of [ann, bob]) {
      await eventually(() => expect(u.room.chat.filter((c) => !c.system).map((c) => c.text)).toEqual(lines));
    }
    await ann.room.settings({ name: '冰雪' });
    await eventually(() => expect(bob.room.room?.name).toBe('冰雪'));
    await ann.room.settings({ name: 'Evening' });
    await eventually(() => expect(bob.room.room?.name).toBe('Evening'));
  }, 30_000);

  it('ready holds on the revision, a settings change clears it, and only a clear room starts', async () => {
    await eventually(() => expect(bob.room.mapInstalled).toBe(true));
    await eventually(() => expect(ann.room.mapInstalled).toBe(true));
    expect(ann.room.blockers).toEqual(['players_not_ready']);
    await bob.room.setReady(true);
    expect(bob.room.ready).toBe(true);
    await eventually(() => expect(ann.room.blockers).toEqual([]));

    await ann.room.settings({ name: 'Late evening' });
    await eventually(() => expect(bob.room.room?.name).toBe('Late evening'));
    expect(bob.room.ready).toBe(false);
    expect(ann.room.blockers).toEqual(['players_not_ready']);
    await expect(ann.room.start()).rejects.toThrow('start_rejected');
    expect(ann.room.rejected).toEqual(['players_not_ready']);

    await bob.room.setReady(true);
    await eventually(() => expect(ann.room.blockers).toEqual([]));
    await ann.room.start();
    await eventually(() => expect(launched()).toHaveLength(2));
    const game = ann.room.room?.game_id;
    expect(game).toBeTruthy();
    expect(launched()).toEqual([game, game]);
    await eventually(() => expect(bob.room.room?.game_id).toBe(game));
    // Later states of the same game start nothing again.
    await eventually(() => expect(ann.room.room?.phase).toBe('playing'));
    expect(launched()).toHaveLength(2);
  }, 30_000);

  it('a kick keeps the kicked out, and the host leaving closes the room for everyone', async () => {
    const cat = await signedIn('cat');
    const room = await create(ann);
    await ann.room.join(room);
    await bob.room.join(room);
    await cat.room.join(room);
    await eventually(() => expect(cat.room.room?.members).toHaveLength(3));

    await expect(cat.room.kick(bob.session.userId)).rejects.toThrow('forbidden');
    await ann.room.kick(cat.session.userId);
    await eventually(() => expect(cat.room.closed).toBe('kicked'));
    expect(cat.room.roomId).toBe('');
    await eventually(() => expect(bob.room.room?.members?.map((m) => m.name)).toEqual(['ann', 'bob']));
    await expect(cat.room.join(room)).rejects.toThrow('room_kicked');

    await ann.room.leave();
    expect([ann.room.roomId, ann.room.closed]).toEqual(['', 'left']);
    await eventually(() => expect(bob.room.closed).toBe('host_left'));
    expect(bob.room.roomId).toBe('');
  }, 30_000);
});
