// The `matchmaking` store: the user's one matchmaker ticket, re-entering the queue after a
// reconnection, and the match found, which the user accepts into its room.
import { defineStore } from 'pinia';
import { ref, shallowRef, watch } from 'vue';
import type { MatchmakerMatched } from '@heroiclabs/nakama-js';
import { t } from './catalogue';
import type { ServerConfig } from './endpoint';
import { errorKey, keyError } from './errors';
import { useRoomStore } from './room';
import { useNodeStore, useSessionStore } from './session';
import { useToastStore } from '../app/toast';
import { useGameStore } from '../game/game';

export const QUEUES = ['1v1', '2v2'] as const;
const DEFAULT_RATING = 1500;

/**
 * Whether the service says it has no map pool for a queue's ranked rooms. A service that does not
 * list its queues leaves the search to find out.
 */
export function queueClosed(config: ServerConfig | null | undefined, queue: string): boolean {
  const open: unknown = config?.ranked_queues;
  return Array.isArray(open) && !open.includes(queue);
}

export const useMatchmakingStore = defineStore('matchmaking', () => {
  const session = useSessionStore();
  const nodeStore = useNodeStore();
  const room = useRoomStore();
  const game = useGameStore();
  const toast = useToastStore();

  const ticket = ref('');
  const queue = ref<string>('1v1');
  const since = ref(0);
  const matched = shallowRef<MatchmakerMatched | null>(null);
  let rating = DEFAULT_RATING;

  async function enter(): Promise<void> {
    const ranked = (await session.loadConfig())?.ranked_node;
    if (ranked && ranked !== nodeStore.node && nodeStore.named(ranked)) {
      if (room.roomId) await room.leave();
      try {
        await session.switchNode(ranked);
      } catch (failure) {
        throw keyError(await errorKey(failure));
      }
    }
    const sock = await session.requireSocket();
    // The game files too: the service pairs only players whose files are the same.
    const files = await game.refreshFiles();
    const added = await sock.addMatchmaker(
      '*',
      2,
      2,
      { queue: queue.value, build: game.build, ...(files ? { files } : {}) },
      { rating },
    );
    ticket.value = added.ticket;
  }

  /** Whether ranked play in a queue is known to be unavailable on the service in use. */
  function closed(q: string): boolean {
    return queueClosed(session.config, q);
  }

  async function search(q: string, r: number): Promise<void> {
    // Known before any match is made: no one is matched only to hear it afterwards.
    if (closed(q)) throw keyError('queue_unavailable');
    queue.value = q;
    rating = r;
    await enter();
    since.value = Date.now();
  }

  async function cancel(): Promise<void> {
    const held = ticket.value;
    const sock = session.socket;
    ticket.value = '';
    matched.value = null;
    // The ticket ends with the socket anyway; a failed removal leaves nothing held.
    if (held && sock) await sock.removeMatchmaker(held).catch(() => undefined);
  }

  async function accept(): Promise<void> {
    const id = matched.value?.match_id;
    if (!id) return;
    matched.value = null;
    await room.join(id);
  }

  function decline(): void {
    matched.value = null;
  }

  function onMatched(m: MatchmakerMatched): void {
    if (!ticket.value || m.ticket !== ticket.value) return;
    ticket.value = '';
    if (!m.match_id) {
      toast.show(t('errors.queue_unavailable'), 'error');
      return;
    }
    matched.value = m;
  }

  function onConnected(): void {
    if (!ticket.value) return;
    // The old ticket died with the old connection.
    ticket.value = '';
    enter().catch(() => {
      ticket.value = '';
    });
  }

  const unsubscribe = [
    session.on<MatchmakerMatched>('matchmakermatched', onMatched),
    session.on('connected', onConnected),
  ];

  const stopPhase = watch(
    () => game.phase,
    (phase) => {
      if (phase === 'spawning' || phase === 'running') void cancel();
    },
  );

  // A sign-out ends the search; the connection that held the ticket is gone already.
  const stopSignOut = watch(
    () => session.signedIn,
    (signedIn) => {
      if (!signedIn) {
        ticket.value = '';
        matched.value = null;
      }
    },
  );

  function dispose(): void {
    for (const off of unsubscribe) off();
    stopPhase();
    stopSignOut();
  }

  return { ticket, queue, since, matched, closed, search, cancel, accept, decline, dispose };
});
