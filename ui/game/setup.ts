// The first-run setup's steps: find or ask for the retail folder.
import { ref } from 'vue';
import { invoke } from '../desktop/host';
import { engineAdapter } from './adapter';
import { useGameStore } from './game';

export type SetupStep = 'scan' | 'found' | 'missing';

export function useFirstRun() {
  const game = useGameStore();
  const step = ref<SetupStep>('scan');
  const found = ref('');
  const wrong = ref(false);
  const busy = ref(false);

  async function scan(): Promise<void> {
    step.value = 'scan';
    const answer = await invoke('kest_detect_retail').catch(() => null);
    found.value = answer ?? '';
    step.value = found.value ? 'found' : 'missing';
  }

  /** Offers a folder (the found one, or one dropped onto the window). */
  async function offer(path: string): Promise<void> {
    busy.value = true;
    wrong.value = false;
    try {
      const accepted = await invoke('kest_set_retail', { path }).catch(() => false);
      wrong.value = !accepted;
      if (accepted) {
        // The store shows what the host could not tell (resources not ready).
        await engineAdapter()
          .init()
          .catch(() => undefined);
        game.refreshResources();
      }
    } finally {
      busy.value = false;
    }
  }

  async function pick(kind: 'executable' | 'retail'): Promise<void> {
    wrong.value = false;
    busy.value = true;
    try {
      // A cancelled or refused choice leaves the folder as it was, which the panel shows.
      await engineAdapter()
        .configure(kind)
        .catch(() => undefined);
      game.refreshResources();
      // A hand-picked folder is stored even when it is not one.
      if (kind === 'retail') wrong.value = !game.resources.ready;
    } finally {
      busy.value = false;
    }
  }

  return { step, found, wrong, busy, scan, offer, pick };
}
