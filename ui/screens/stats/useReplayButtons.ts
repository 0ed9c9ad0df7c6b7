// Play and Download of a game's replay, wired to the session, the game store and the host.
import { computed } from 'vue';
import { useGameStore } from '../../game/game';
import { invoke } from '../../desktop/host';
import { useSessionStore } from '../../services/session';
import { keyError } from '../../services/errors';
import { useActions } from '../../app/actions';
import { playReplay, saveReplay, type ReplayDeps, type ReplayNaming } from './replayOps';

export function useReplayButtons() {
  const session = useSessionStore();
  const game = useGameStore();
  const { pending, run } = useActions();

  const deps: ReplayDeps = {
    rpc: (id, payload) => session.rpc(id, payload),
    launchReplay: async (digest, data) => {
      await game.launchReplay(digest, data);
      // The run settles into the store; a failed one is this button's failure too.
      if (game.phase === 'error' && game.replay) throw keyError(game.error || 'replay_failed');
    },
    save: async (name, bytes) => (await invoke('kest_save_file', { name, bytes })) === true,
  };

  /** Play waits while a game of one's own starts or runs. */
  const playBlocked = computed(() => game.phase === 'spawning' || game.phase === 'running');

  function play(g: { game_id: string; map_sha256: string }): Promise<boolean> {
    return run(`play:${g.game_id}`, () => playReplay(deps, g));
  }

  function download(g: ReplayNaming): Promise<boolean> {
    return run(`save:${g.game_id}`, () => saveReplay(deps, g));
  }

  return { pending, playBlocked, play, download };
}
