// @vitest-environment node
// Ranked matchmaking between signed-in page stores side by side, against a real local game
// service with the real client: a found match accepted by both, and one declined.
import { describe, expect, it } from 'vitest';
import { useMatchmakingStore } from './matchmaking';
import { useRoomStore } from './room';
import { eventually, servicePage } from './service-harness';

const BUILD = 'kest-3.0';
const MAP = { sha256: 'ef'.repeat(32), name: 'Arena', players: 4, official: true, game_modes: ['standard'] };

const { signedIn } = servicePage({
  prefix: 'kest-ranked-',
  // Ranked rooms seat only on an official map, here this one alone (no starter pool); a short
  // accept time lets a decline close the room.
  env: { KEST_MATCH_ACCEPT_MS: '800', KEST_STARTER_POOL: '0' },
  maps: [MAP],
  build: BUILD,
  // The room store first, as a page makes them; the queue is disposed before it.
  stores: () => {
    const room = useRoomStore();
    return { queue: useMatchmakingStore(), room };
  },
});
type User = Awaited<ReturnType<typeof signedIn>>;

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
