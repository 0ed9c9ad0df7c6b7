// @vitest-environment node
// A room's life around its game between signed-in page stores side by side, against a real local
// game service with the real client: an invitation accepted into the room, the results of its game
// settling through the relay into GameEnded, and a member losing the connection and coming back.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { relayFromSpawn, postFinish } from '../game/relay';
import { fakeGameSession } from '../game/fake-adapter';
import { useRoomStore } from './room';
import { eventually, registerOnline, startService, type RunningService } from './service-harness';
import type { useSessionStore } from './session';
import { useSocialStore } from './social';

const BUILD = 'kest-1.0';
const SHA = 'cd'.repeat(32);

let service: RunningService | undefined;
let url = '';
// Every user's game session logs here: what the stores hand the game, in turn.
const played: string[] = [];
const launched = () => played.filter((l) => l.startsWith('launch ')).map((l) => l.slice(7));
const uploads = () => played.filter((l) => l.startsWith('upload ')).map((l) => l.slice(7));

beforeAll(async () => {
  service = await startService('kest-online-');
  url = service.url;
}, 30_000);

afterAll(async () => {
  for (const u of users) {
    u.room.dispose();
    u.social.dispose();
    u.session.dispose();
  }
  await service?.stop();
});

interface User {
  name: string;
  session: ReturnType<typeof useSessionStore>;
  room: ReturnType<typeof useRoomStore>;
  social: ReturnType<typeof useSocialStore>;
}
const users: User[] = [];

async function signedIn(name: string): Promise<User> {
  const session = await registerOnline(url, name);
  await fakeGameSession({ build: BUILD, log: played });
  const user = { name, session, room: useRoomStore(), social: useSocialStore() };
  users.push(user);
  return user;
}

const seatOf = (u: User, of: User) => (u.room.room?.slots ?? []).findIndex((s) => s.user_id === of.session.userId);

describe('a room around its game on the real service', () => {
  let ann: User;
  let bob: User;
  let roomId = '';
  let gameId = '';

  it('an invitation is accepted into the room it names', async () => {
    ann = await signedIn('ann');
    bob = await signedIn('bob');
    await ann.social.add('bob');
    await eventually(() => expect(bob.social.relation(ann.session.userId)).toBe('received'));
    await bob.social.accept(ann.session.userId);
    await eventually(() => expect(ann.social.relation(bob.session.userId)).toBe('mutual'));

    roomId = (
      await ann.session.rpc<{ room_id: string }>('room.create', {
        name: 'Invited',
        mode: 'normal',
        game_mode: 1,
        password: 'secret',
        map_sha256: SHA,
        capacity: 2,
        build: BUILD,
      })
    ).room_id;
    await ann.room.join(roomId, 'secret');
    await ann.social.invite(bob.session.userId, roomId);
    await eventually(() => expect(bob.social.invites.map((i) => i.roomId)).toEqual([roomId]));

    // Accepting: join the named room, then drop the invitation.
    const invite = bob.social.invites[0]!;
    await bob.room.join(invite.roomId, 'secret');
    bob.social.dismissInvite(invite.id);
    await eventually(() => expect(ann.room.room?.members?.map((m) => m.name)).toEqual(['ann', 'bob']));
    expect(seatOf(bob, bob)).toBe(1);
    expect(bob.social.invites).toEqual([]);
  }, 30_000);

  it('a member who loses the connection comes back into the room on the same seat', async () => {
    const seq = ann.room.room!.seq;
    const before = bob.session.socket!;
    before.disconnect(true);
    await eventually(() => expect(bob.session.status).toBe('reconnecting'));
    // The first reconnect waits up to a second.
    await vi.waitFor(() => expect(bob.session.status).toBe('online'), { timeout: 15_000, interval: 50 });
    expect(bob.session.socket).not.toBe(before);
    await eventually(() => expect(bob.room.room?.seq).toBeGreaterThan(seq));
    expect(bob.room.roomId).toBe(roomId);
    expect(bob.room.closed).toBe('');
    expect(seatOf(bob, bob)).toBe(1);
    // Whatever of his map status the drop lost, the rejoin reported it again.
    await eventually(() => expect(ann.room.room?.map_status?.[bob.session.userId]).toBe('installed'));
    // The room still counts bob in: a request of his is answered.
    await bob.room.setReady(true);
    await eventually(() => expect(ann.room.room?.ready?.[bob.session.userId]).toBeTruthy());
  }, 40_000);

  it('the game\'s results settle through the relay into GameEnded, with one replay upload a store', async () => {
    await eventually(() => expect(ann.room.blockers).toEqual([]));
    // The host's start names the map only once its own copy is checked.
    await eventually(() => expect(ann.room.mapInstalled).toBe(true));
    await ann.room.start();
    await eventually(() => expect(launched()).toHaveLength(2));
    gameId = ann.room.room!.game_id!;
    expect(launched()).toEqual([gameId, gameId]);

    const relays = await Promise.all(
      [ann, bob].map(async (u) => {
        const answer = await u.session.rpc<{ spawn_ini: string; offline?: unknown }>('game.spawn', {
          game_id: gameId,
          offline: true,
        });
        // The relay only in the spawn text: the page keeps and uploads the replay of the game.
        expect(answer.offline).toBeUndefined();
        return relayFromSpawn(answer.spawn_ini)!;
      }),
    );
    expect(relays.map((r) => r.match_id)).toEqual([gameId, gameId]);
    await postFinish(relays[0]!, 'won');
    // One report of two settles nothing yet.
    await new Promise((r) => setTimeout(r, 300));
    expect(ann.room.ended).toBeNull();
    await postFinish(relays[1]!, 'lost', 0);

    await eventually(() => expect(ann.room.ended).toMatchObject({ game_id: gameId, status: 'finished' }));
    await eventually(() => expect(bob.room.ended).toMatchObject({ game_id: gameId, status: 'finished' }));
    await eventually(() => expect(uploads()).toEqual([gameId, gameId]));
    const history = await bob.session.rpc<{ games: { game_id: string; status: string }[] }>('stats.history', {
      user_id: '',
      before: 0,
      limit: 10,
    });
    expect(history.games[0]).toMatchObject({ game_id: gameId, status: 'finished' });
    expect(await ann.session.rpc('game.active', {})).toEqual({});
  }, 30_000);
});
