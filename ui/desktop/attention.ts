// The `attention` store: how the launcher draws the user back — a chime, a taskbar flash, a
// system notification — kept quiet while the user is in a game if they asked for that.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { invoke } from './host';
import { useDesktopStore } from './desktop';
import { bool, readPrefs, writePrefs } from './prefs';
import { logFailure } from '../app/failures';

export const ALERTS_KEY = 'kest.alerts';

/** Two rising sine tones; each swells within 20 ms and fades by 300 ms. */
export const CHIME = [
  { hz: 660, at: 0 },
  { hz: 880, at: 0.16 },
] as const;

let audio: AudioContext | null = null;

function tone(ctx: AudioContext, hz: number, start: number): void {
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  osc.type = 'sine';
  osc.frequency.value = hz;
  gain.gain.setValueAtTime(0.0001, start);
  gain.gain.exponentialRampToValueAtTime(0.18, start + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.3);
  osc.connect(gain);
  gain.connect(ctx.destination);
  osc.start(start);
  osc.stop(start + 0.32);
}

function notificationGranted(): boolean {
  try {
    return globalThis.Notification?.permission === 'granted';
  } catch {
    return false;
  }
}

export const useAttentionStore = defineStore('attention', () => {
  const stored = readPrefs(ALERTS_KEY);
  const sound = ref(bool(stored, 'sound', true));
  const desktop = ref(bool(stored, 'desktop', false) && notificationGranted());
  const headline = ref('');

  watch([sound, desktop], () => writePrefs(ALERTS_KEY, { sound: sound.value, desktop: desktop.value }), {
    flush: 'sync',
  });

  if (typeof document !== 'undefined') {
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') headline.value = '';
    });
  }

  function chime(): void {
    if (!sound.value) return;
    try {
      audio ??= new AudioContext();
      const ctx = audio;
      // A chime the webview will not play is no loss: the alert shows anyway.
      void ctx.resume().catch(() => undefined);
      for (const { hz, at } of CHIME) tone(ctx, hz, ctx.currentTime + at);
    } catch {
      // No audio device: the alert goes on without sound.
    }
  }

  function alert(title: string, body = '', force = false): void {
    const prefs = useDesktopStore();
    const unfocused = typeof document === 'undefined' || !document.hasFocus();
    if (force || unfocused) chime();
    if (!unfocused || (prefs.quietInGame && prefs.inGame)) return;
    invoke('kest_attention', { urgent: false }).catch(logFailure('asking for attention'));
    if (prefs.notifications) invoke('kest_notify', { title, body }).catch(logFailure('the desktop notification'));
  }

  function raise(): void {
    invoke('kest_attention', { urgent: true }).catch(logFailure('raising the window'));
  }

  return { sound, desktop, headline, chime, alert, raise };
});
