// The `rejoin` store: an unfinished online game that the service still holds for the player.
import { defineStore } from 'pinia';
import { ref, shallowRef } from 'vue';
import { useNodeStore, useSessionStore } from '../services/session';
import { errorKey } from '../services/errors';
import { t } from '../services/catalogue';
import { useConfirmStore } from '../app/confirm';
import { useGameStore, type SpawnRecord } from './game';
import { useLastGameStore } from './lastGame';

export interface ActiveGame {
  game_id: string;
  node?: string;
  map_name?: string;
  left_seconds?: number;
}

const PLAIN_KEY = /^[a-z_]+$/;

async function keyOf(failure: unknown): Promise<string> {
  const message = failure instanceof Error ? failure.message : '';
  return PLAIN_KEY.test(message) ? message : errorKey(failure);
}

export const useRejoinStore = defineStore('rejoin', () => {
  const session = useSessionStore();
  const nodes = useNodeStore();
  const game = useGameStore();
  const lastGame = useLastGameStore();
  const confirm = useConfirmStore();

  const active = shallowRef<ActiveGame | null>(null);
  const prompting = ref(false);
  const busy = ref(false);
  const error = ref('');
  let checking: Promise<void> | null = null;
  let lastSeen = '';

  const gameGoing = () => game.phase === 'spawning' || game.phase === 'running';

  function check(): Promise<void> {
    if (checking) return checking;
    if (!session.signedIn || gameGoing()) return Promise.resolve();
    checking = (async () => {
      try {
        const answer = await session.rpc<{ game?: ActiveGame | null }>('game.active', {});
        // A game started meanwhile is the one the service now names: never offer to give it up.
        if (gameGoing()) return;
        const found = answer.game?.game_id ? answer.game : null;
        if (found) {
          active.value = found;
          if (found.game_id !== lastSeen) {
            lastSeen = found.game_id;
            error.value = '';
            prompting.value = true;
          }
        } else {
          active.value = null;
          prompting.value = false;
        }
      } catch {
        // Asked again at the next occasion.
      } finally {
        checking = null;
      }
    })();
    return checking;
  }

  async function toNode(g: ActiveGame): Promise<void> {
    if (g.node && g.node !== nodes.node) await session.switchNode(g.node);
  }

  async function back(): Promise<void> {
    const g = active.value;
    if (!g || busy.value) return;
    busy.value = true;
    error.value = '';
    try {
      const build = await game.identify();
      await toNode(g);
      const record = await session.rpc<SpawnRecord>('game.rejoin', {
        game_id: g.game_id,
        build,
        takeover: game.engineEnded(g.game_id),
      });
      active.value = null;
      prompting.value = false;
      lastGame.started(g.game_id);
      void game.launchSpawn(g.game_id, record);
    } catch (failure) {
      const key = await keyOf(failure);
      error.value = key;
      prompting.value = true;
      if (key === 'unknown_match' || key === 'forbidden') active.value = null;
    } finally {
      busy.value = false;
    }
  }

  async function giveUp(ask = true): Promise<boolean> {
    const g = active.value;
    if (!g) return true;
    if (ask) {
      const yes = await confirm.ask({
        title: t('rejoin.giveUpTitle'),
        body: t('rejoin.giveUpBody'),
        action: t('rejoin.giveUp'),
        danger: true,
      });
      if (!yes) return false;
    }
    busy.value = true;
    try {
      await toNode(g);
      await session.rpc('game.abandon', { game_id: g.game_id });
      active.value = null;
      prompting.value = false;
      return true;
    } catch (failure) {
      error.value = await keyOf(failure);
      prompting.value = true;
      return false;
    } finally {
      busy.value = false;
    }
  }

  async function clearForNewGame(): Promise<boolean> {
    await check();
    if (!active.value) return true;
    const yes = await confirm.ask({
      title: t('rejoin.newGameTitle'),
      body: t('rejoin.giveUpBody'),
      action: t('rejoin.giveUp'),
      danger: true,
    });
    return yes ? giveUp(false) : false;
  }

  function close(): void {
    prompting.value = false;
  }

  return { active, prompting, busy, error, check, back, giveUp, clearForNewGame, close };
});
