// The room list's refresh schedule: rare while the lobby stream keeps it current, often when it
// does not, and nothing while the window is hidden.
import { watch, type WatchStopHandle } from 'vue';

export const WATCHED_MS = 120_000;
export const UNWATCHED_MS = 5_000;

export interface ScheduleDeps {
  watching: () => boolean;
  refresh: () => void;
  hidden?: () => boolean;
  target?: Pick<Document, 'addEventListener' | 'removeEventListener'>;
}

/** Starts the schedule; the returned function ends it. */
export function refreshSchedule(deps: ScheduleDeps): () => void {
  const target = deps.target ?? document;
  const hidden = deps.hidden ?? (() => document.visibilityState === 'hidden');
  let timer: number | undefined;

  function plan(): void {
    window.clearTimeout(timer);
    timer = undefined;
    if (hidden()) return;
    timer = window.setTimeout(
      () => {
        deps.refresh();
        plan();
      },
      deps.watching() ? WATCHED_MS : UNWATCHED_MS,
    );
  }

  function onVisibility(): void {
    if (hidden()) {
      window.clearTimeout(timer);
      timer = undefined;
      return;
    }
    deps.refresh();
    plan();
  }

  // A stream that comes or goes changes how long the list may wait.
  const stop: WatchStopHandle = watch(deps.watching, plan);
  target.addEventListener('visibilitychange', onVisibility);
  plan();

  return () => {
    stop();
    window.clearTimeout(timer);
    target.removeEventListener('visibilitychange', onVisibility);
  };
}
