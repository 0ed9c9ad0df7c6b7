// The leaderboard's state and loading, apart from the screen so that late answers can be tested.
import { ref, shallowRef } from 'vue';
import type { BoardPage, BoardRecord } from './records';

export const BOARD_PAGE = 50;
export const QUEUES = ['1v1', '2v2'] as const;

export interface BoardSource {
  signedIn: () => boolean;
  /** "leaderboard.list" with a fresh session. */
  rpc: (payload: { queue: string; season: number; offset: number; limit: number }) => Promise<BoardPage>;
  /** The service's public leaderboard address, for signed-out users. */
  open: (queue: string, season: number, offset: number) => Promise<BoardPage>;
  /** Shows a failure to the user. */
  failed: (failure: unknown) => void;
}

export function useBoard(source: BoardSource) {
  const queue = ref<string>(QUEUES[0]);
  const season = ref(0);
  const latest = ref(0);
  const records = shallowRef<BoardRecord[]>([]);
  const me = shallowRef<BoardRecord | null>(null);
  const more = ref(false);
  const loading = ref(false);
  const failed = ref(false);
  let counter = 0;

  async function load(append = false): Promise<void> {
    const mine = ++counter;
    const offset = append ? records.value.length : 0;
    loading.value = true;
    failed.value = false;
    try {
      const page = source.signedIn()
        ? await source.rpc({ queue: queue.value, season: season.value, offset, limit: BOARD_PAGE })
        : await source.open(queue.value, season.value, offset);
      // A later load (another queue or season) owns the list now.
      if (mine !== counter) return;
      const got = Array.isArray(page.records) ? page.records : [];
      records.value = append ? [...records.value, ...got] : got;
      more.value = got.length === BOARD_PAGE;
      me.value = Array.isArray(page.me) && page.me[0] ? page.me[0] : null;
      const named = typeof page.season === 'number' && page.season > 0 ? page.season : 0;
      latest.value = Math.max(latest.value, named);
      if (season.value === 0) season.value = named;
    } catch (failure) {
      if (mine !== counter) return;
      failed.value = true;
      source.failed(failure);
    } finally {
      if (mine === counter) loading.value = false;
    }
  }

  function pickQueue(q: string): Promise<void> {
    queue.value = q;
    return load();
  }

  function pickSeason(s: number): Promise<void> {
    season.value = s;
    return load();
  }

  return { queue, season, latest, records, me, more, loading, failed, load, pickQueue, pickSeason };
}
