// The own standings per queue, read once per screen: the quick match shows and sends their ratings.
import { shallowRef, type ShallowRef } from 'vue';
import { logFailure } from '../../app/failures';
import { useSessionStore } from '../../services/session';
import type { Standing } from './rows';

export function useStandings(): { standings: ShallowRef<Record<string, Standing>>; load: () => Promise<void> } {
  const session = useSessionStore();
  const standings = shallowRef<Record<string, Standing>>({});
  let loading: Promise<void> | null = null;

  function load(): Promise<void> {
    loading ??= session
      .rpc<{ standings?: Standing[] }>('stats.standings', { user_id: session.userId })
      .then((answer) => {
        const table: Record<string, Standing> = {};
        for (const s of Array.isArray(answer.standings) ? answer.standings : []) {
          if (s && typeof s.queue === 'string') table[s.queue] = s;
        }
        standings.value = table;
      })
      .catch(logFailure('loading the standings'));
    return loading;
  }

  return { standings, load };
}
