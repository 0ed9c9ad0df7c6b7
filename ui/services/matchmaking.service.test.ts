// @vitest-environment node
// Ranked matchmaking between signed-in page stores side by side, against a real local game
// service with the real client: a found match accepted by both, and one declined.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fakeGameSession } from '../game/fake-adapter';
import { useMatchmakingStore } from './matchmaking';
import { useRoomStore } from './room';
import { eventually, registerOnline, startService, type RunningService } from './service-harness';
import type { useSessionStore } from './session';

const BUILD = 'kest-3.0';
const MAP = { sha256: 'ef'.repeat(32), name: 'Arena', players: 4, official: true, game_modes: ['standard'] };

let service: RunningService | undefined;
let url = '';
// Each user's game session logs here; the games are not run.
const played: string[] = [];

beforeAll(async () => {
  // Ranked rooms seat only on an official map, here this one alone (no starter pool); a short
  // accept time lets a decline close the room.
  service = await startService('kest-ranked-', { env: { KEST_MATCH_ACCEPT_MS: '800', KEST_STARTER_POOL: '0' }, maps: [MAP] });
  url = service.url;
}, 30_000);

afterAll(async () => {
  for (const u of users) {
    u.queue.dispose();
    u.room.dispose();
    u.session.dispose();
  }
  await service?.stop();
});

interface User {
  session: ReturnType<typeof useSessionStore>;
  room: ReturnType<typeof useRoomStore>;
  queue: ReturnType<typeof useMatchmakingStore>;
}
const users: User[] = [];

async function signedIn(name: string): Promise<User> {
  const session = await registerOnline(url, name);
  await fakeGameSession({ build: BUILD, log: played });
  const user = { session, room: useRoomStore(), queue: useMatchmakingStore() };
  users.push(user);
  return user;
}

async function matchedPair(a: string, b: string): Promise<[User, User, string]> {
  const one = await signedIn(a);
  const two = await signedIn(b);
  await one.queue.search('1v1', 1500);
  await two.queue.search('1v1', 1520);
  expect(one.queue.ticket).toBeTruthy();
  await eventually(() => expect(one.queue.matched?.match_id).toBeTruthy());
  await eventually(() => expect(two.queue.matched?.match_id).toBe(one.queue.matched?.match_id));
  // The ticket is spent once matched.
  expect([one.queue.ticket, two.queue.ticket]).toEqual(['', '']);
  return [one, two, one.queue.matched!.match_id];
}

describe('ranked matchmaking on the real service', () => {
  it('two users matched in the 1v1 queue who both accept land in one ranked room', async () => {
    const [ann, bob, id] = await matchedPair('ann', 'bob');
    await Promise.all([ann.queue.accept(), bob.queue.accept()]);
    expect([ann.room.roomId, bob.room.roomId]).toEqual([id, id]);
    expect(ann.queue.matched).toBeNull();
    await eventually(() => expect(bob.room.room?.members).toHaveLength(2));
    expect(bob.room.room).toMatchObject({ mode: 'ranked', map: { sha256: MAP.sha256 } });
    // The host of a ranked room cannot change its settings. The change is confirmed by any newer
    // state, so the refusal shows once both map reports are in.
    const host = [ann, bob].find((u) => u.room.isHost)!;
    await eventually(() =>
      expect(Object.values(host.room.room?.map_status ?? {})).toEqual(['installed', 'installed']),
    );
    await expect(host.room.settings({ name: 'mine' })).rejects.toThrow('forbidden');
    // Past the accept time with everyone in, the room stays.
    await new Promise((done) => setTimeout(done, 1200));
    expect([ann.room.closed, bob.room.closed]).toEqual(['', '']);
  }, 30_000);

  it('one declining leaves the other\'s room to close as declined', async () => {
    const [cat, dan, id] = await matchedPair('cat', 'dan');
    dan.queue.decline();
    expect(dan.queue.matched).toBeNull();
    await cat.queue.accept();
    expect(cat.room.roomId).toBe(id);
    await eventually(() => expect(cat.room.closed).toBe('match_declined'));
    expect(cat.room.roomId).toBe('');
    expect(dan.room.roomId).toBe('');
  }, 30_000);
});
