// The `update` store: the launcher's own update as the page sees it. The host downloads and holds
// it; the page decides when to look and when to offer the restart.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import { t } from '../services/catalogue';
import { useToastStore } from '../app/toast';
import { invoke, listen, type Unlisten } from './host';

export type UpdatePhase = 'idle' | 'checking' | 'downloading' | 'ready' | 'current' | 'failed';

/** What keeps the restart offer away: a game, a room, a matchmaking ticket. */
export interface UpdateActivity {
  inGame: boolean;
  inRoom: boolean;
  searching: boolean;
}

const IDLE: UpdateActivity = { inGame: false, inRoom: false, searching: false };

export const useUpdateStore = defineStore('update', () => {
  const phase = ref<UpdatePhase>('idle');
  const version = ref('');
  const got = ref(0);
  const total = ref<number | null>(null);
  const dismissedVersion = ref('');
  const restarting = ref(false);

  // The desktop frame reports the game, room and matchmaking state here (a reactive getter).
  const activitySource = shallowRef<() => UpdateActivity>(() => IDLE);
  const activity = computed(() => activitySource.value());
  function watchActivity(source: () => UpdateActivity): void {
    activitySource.value = source;
  }

  const percent = computed<number | null>(() => {
    const size = total.value;
    if (size === null || size === 0) return null;
    return Math.min(100, Math.floor((got.value * 100) / size));
  });
  const promptable = computed(
    () =>
      phase.value === 'ready' &&
      !activity.value.inGame &&
      !activity.value.inRoom &&
      !activity.value.searching,
  );
  const prompting = computed(() => promptable.value && dismissedVersion.value !== version.value);

  let progress: Promise<Unlisten> | undefined;

  async function fetch(): Promise<void> {
    if (phase.value === 'checking' || phase.value === 'downloading' || phase.value === 'ready') {
      return;
    }
    // Marked before the first await, so a second call meanwhile does nothing.
    phase.value = 'checking';
    got.value = 0;
    total.value = null;
    try {
      progress ??= listen('kest://update-progress', (event) => {
        phase.value = 'downloading';
        got.value = event.got;
        total.value = event.total;
      });
      await progress;
      const answer = await invoke('kest_update_fetch');
      version.value = answer ?? '';
      phase.value = answer ? 'ready' : 'current';
    } catch (reason) {
      console.warn('update failed', reason);
      phase.value = 'failed';
    }
  }

  async function restart(): Promise<void> {
    restarting.value = true;
    try {
      await invoke('kest_update_install');
    } catch (reason) {
      console.warn('update install failed', reason);
      useToastStore().show(t('desk.update.installFailed'), 'error');
    } finally {
      restarting.value = false;
    }
  }

  function dismiss(): void {
    dismissedVersion.value = version.value;
  }

  return {
    phase,
    version,
    got,
    total,
    dismissedVersion,
    restarting,
    activity,
    percent,
    promptable,
    prompting,
    watchActivity,
    fetch,
    restart,
    dismiss,
  };
});
