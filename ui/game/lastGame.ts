// The `lastGame` store: the last online game started here, and its record once the service has
// settled it, for the result panel.
import { defineStore } from 'pinia';
import { ref, shallowRef } from 'vue';
import { useSessionStore } from '../services/session';
import { readItem, removeItem, writeItem } from '../services/storage';
import { LAST_GAME_KEY } from './game';

interface PlayerRecord {
  user_id?: string;
  spectator?: boolean;
  done?: string;
  result?: { outcome?: unknown } | null;
}

export interface GameRecord {
  game_id: string;
  status?: string;
  spectator?: boolean;
  done?: string;
  outcome?: string;
  result?: { outcome?: unknown } | null;
  players?: PlayerRecord[];
  [field: string]: unknown;
}

const TRIES = 5;
const WAIT_MS = 2000;

/**
 * Whether a finished game's record is complete enough to show (always on the last try). The
 * history keeps each player's own result, spectating and leaving in `players`; the game's own
 * fields are read as well.
 */
function settled(g: GameRecord, me: string, lastTry: boolean): boolean {
  if (g.status !== 'finished') return false;
  const own = Array.isArray(g.players) ? g.players.find((p) => p?.user_id === me) : undefined;
  return (
    lastTry ||
    [g, own].some(
      (r) => r != null && ((r.result != null && r.result.outcome !== undefined) || r.spectator === true || r.done === 'left'),
    ) ||
    g.outcome === 'disputed'
  );
}

export const useLastGameStore = defineStore('lastGame', () => {
  const session = useSessionStore();
  const id = ref(readItem('session', LAST_GAME_KEY));
  const result = shallowRef<GameRecord | null>(null);
  let checking = false;

  function setId(next: string): void {
    id.value = next;
    if (next) writeItem('session', LAST_GAME_KEY, next);
    else removeItem('session', LAST_GAME_KEY);
  }

  function started(gameId: string): void {
    result.value = null;
    setId(gameId);
  }

  function dismiss(): void {
    result.value = null;
    setId('');
  }

  async function check(): Promise<void> {
    if (!id.value || result.value || checking) return;
    checking = true;
    const wanted = id.value;
    try {
      for (let attempt = 1; attempt <= TRIES; attempt++) {
        const answer = await session.rpc<{ games?: GameRecord[] }>('stats.history', {
          user_id: '',
          before: 0,
          limit: 10,
        });
        const game = answer.games?.find((g) => g.game_id === wanted);
        if (game?.status === 'aborted') {
          dismiss();
          return;
        }
        if (game && settled(game, session.userId, attempt === TRIES)) {
          result.value = game;
          return;
        }
        if (attempt < TRIES) await new Promise((r) => setTimeout(r, WAIT_MS));
      }
    } catch {
      // The panel simply does not show; the history screen still has the game.
    } finally {
      checking = false;
    }
  }

  return { id, result, started, dismiss, check };
});
