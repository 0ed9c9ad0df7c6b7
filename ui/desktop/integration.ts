// Wires the page to the launcher once per page load: guards, game phase watchers, tray, update
// schedule, close requests, then the ready handshake that hands window closes to the page.
import { computed, effectScope, onScopeDispose, watch, type EffectScope } from 'vue';
import type { Router } from 'vue-router';
import { invoke, inHost, listen, type CommandName, type Commands } from './host';
import { mergeDesktopMessages, locale, t } from '../services/catalogue';
import { useSessionStore } from '../services/session';
import { useConfirmStore } from '../app/confirm';
import { useDesktopStore } from './desktop';
import { useUpdateStore } from './update';
import { useGameStore } from '../game/game';
import { useRoomStore } from '../services/room';
import { useMatchmakingStore } from '../services/matchmaking';
import { logFailure } from '../app/failures';

export const HIDE_AFTER_MS = 2000;
export const RESET_AFTER_MS = 1500;
export const STOP_AFTER_MS = 20_000;
export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;

/** Host calls whose failure changes nothing for the user. */
export function quietly<N extends CommandName>(name: N, args?: Commands[N][0]): void {
  try {
    void (invoke as (n: N, a?: unknown) => Promise<unknown>)(name, args).catch(logFailure('host command'));
  } catch {
    // No bridge (a plain browser): nothing to ask.
  }
}

function inGamePhase(phase: string): boolean {
  return phase === 'spawning' || phase === 'running';
}

/** Confirms first while a game runs, then hands the quit to the host. */
export async function quitFlow(): Promise<void> {
  if (inGamePhase(useGameStore().phase)) {
    quietly('kest_show');
    const yes = await useConfirmStore().ask({
      title: t('desk.quit.inGameTitle'),
      body: t('desk.quit.inGameBody'),
      action: t('desk.quit.inGameAction'),
      danger: true,
    });
    if (!yes) return;
  }
  quietly('kest_quit');
}

/** A window close from the host or from the frame's own close button. */
export function requestClose(): void {
  const desktop = useDesktopStore();
  if (desktop.closeAction === 'tray') quietly('kest_hide');
  else if (desktop.closeAction === 'quit') void quitFlow();
  else desktop.closePrompt = true;
}

// ---- page guards ----

/** An address the browser should open: http(s) on another origin. */
export function externalUrl(href: string, origin: string): boolean {
  if (!/^https?:/i.test(href)) return false;
  try {
    return new URL(href).origin !== origin;
  } catch {
    return false;
  }
}

export function isReloadKey(ev: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey'>): boolean {
  return ev.key === 'F5' || ((ev.ctrlKey || ev.metaKey) && ev.key.toLowerCase() === 'r');
}

function installGuards(doc: Document, signal: AbortSignal): void {
  doc.addEventListener('click', (ev) => {
    const link = (ev.target as Element | null)?.closest?.('a[href]');
    if (!(link instanceof HTMLAnchorElement)) return;
    const href = link.getAttribute('href') ?? '';
    if (!externalUrl(href, window.location.origin)) return;
    ev.preventDefault();
    quietly('kest_open_url', { url: link.href });
  }, { signal });
  doc.addEventListener('contextmenu', (ev) => {
    const target = ev.target as Element | null;
    if (target instanceof HTMLTextAreaElement) return;
    if (target instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit', 'range'].includes(target.type)) return;
    ev.preventDefault();
  }, { signal });
  doc.addEventListener(
    'keydown',
    (ev) => {
      if (isReloadKey(ev)) ev.preventDefault();
    },
    { capture: true, signal },
  );
}

// ---- game phase watchers ----

function installPhaseWatchers(): void {
  const desktop = useDesktopStore();
  const game = useGameStore();
  const room = useRoomStore();
  let hideTimer: ReturnType<typeof setTimeout> | undefined;
  let resetTimer: ReturnType<typeof setTimeout> | undefined;
  let stopTimer: ReturnType<typeof setTimeout> | undefined;

  watch(
    () => game.phase,
    (phase, previous) => {
      clearTimeout(hideTimer);
      hideTimer = undefined;
      // A game launched within the reset time must not be cleared while it spawns.
      clearTimeout(resetTimer);
      resetTimer = undefined;
      desktop.inGame = inGamePhase(phase);
      if (phase === 'running') {
        desktop.gameSince = Date.now();
        if (desktop.hideOnPlay) hideTimer = setTimeout(() => quietly('kest_hide'), HIDE_AFTER_MS);
      }
      if (!desktop.inGame && previous === 'running') quietly('kest_show');
      if (phase === 'finished') resetTimer = setTimeout(() => game.reset(), RESET_AFTER_MS);
    },
    { flush: 'sync' },
  );

  // The service ended the game but the engine runs on: give it 20 s to end by itself.
  watch(
    () => [room.ended?.game_id ?? '', game.phase, game.gameId] as const,
    ([ended, phase, gameId]) => {
      clearTimeout(stopTimer);
      stopTimer = undefined;
      if (ended && ended === gameId && phase === 'running') {
        stopTimer = setTimeout(() => game.stop(), STOP_AFTER_MS);
      }
    },
    { flush: 'sync' },
  );
}

// ---- tray ----

export function installTray(router: Router): Promise<unknown> {
  const desktop = useDesktopStore();
  const session = useSessionStore();
  const game = useGameStore();
  const room = useRoomStore();
  const matchmaking = useMatchmakingStore();
  const searching = () => matchmaking.ticket !== '';

  const status = computed(() => {
    if (!session.signedIn) return 'KESTREL';
    let what = 'presence.online';
    if (desktop.inGame) what = 'presence.in_game';
    else if (searching()) what = 'desk.status.searching';
    else if (room.roomId) what = 'presence.room';
    return `${session.username} · ${t(what)}`;
  });
  const searchable = computed(
    () =>
      session.signedIn &&
      game.resources.ready &&
      !desktop.inGame &&
      !searching() &&
      !room.roomId,
  );

  watch(
    [status, searchable, locale, () => matchmaking.queue],
    () => {
      const queue = matchmaking.queue;
      quietly('kest_set_tray', {
        labels: {
          status: status.value,
          open: t('desk.tray.open'),
          search: searchable.value ? t('desk.tray.search', { queue }) : null,
          quit: t('desk.tray.quit'),
        },
      });
    },
    { immediate: true },
  );

  return listen('kest://tray', (item) => {
    if (item === 'quit') void quitFlow();
    else if (item === 'search' && searchable.value) {
      quietly('kest_show');
      desktop.pendingSearch = matchmaking.queue;
      void router.push({ name: 'lobby' });
    }
  });
}

// ---- update schedule ----

function installUpdateSchedule(): void {
  const desktop = useDesktopStore();
  const update = useUpdateStore();
  const check = (): void => {
    if (!desktop.inGame) void update.fetch();
  };
  const first = setTimeout(check, FIRST_CHECK_MS);
  const every = setInterval(check, CHECK_EVERY_MS);
  onScopeDispose(() => {
    clearTimeout(first);
    clearInterval(every);
  });
  watch(
    () => desktop.inGame,
    (now) => {
      if (!now) check();
    },
  );
}

let installed: { scope: EffectScope; guards: AbortController } | null = null;

/** Runs once per page load, before the router is attached. */
export async function installDesktopIntegration(router: Router): Promise<void> {
  if (installed || !inHost()) return;
  const scope = effectScope(true);
  const guards = new AbortController();
  installed = { scope, guards };
  document.documentElement.classList.add('desktop');
  mergeDesktopMessages();
  installGuards(document, guards.signal);
  const tray = scope.run(() => {
    installPhaseWatchers();
    const listening = installTray(router);
    installUpdateSchedule();
    return listening;
  });
  await tray;
  await listen('kest://close-requested', () => requestClose());
  await invoke('kest_page_ready');
}

/** Lets a test install afresh. */
export function resetInstalledForTest(): void {
  installed?.scope.stop();
  installed?.guards.abort();
  installed = null;
}
