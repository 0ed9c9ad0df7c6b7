// The `desktop` store: the user's desktop preferences and the frame's overlay flags.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { bool, readPrefs, writePrefs } from './prefs';

export const DESKTOP_KEY = 'kest.desktop';

export type CloseAction = 'ask' | 'tray' | 'quit';
export type RailTab = 'friends' | 'chat';

function closeActionOf(v: unknown): CloseAction {
  return v === 'tray' || v === 'quit' || v === 'ask' ? v : 'ask';
}

export const useDesktopStore = defineStore('desktop', () => {
  const stored = readPrefs(DESKTOP_KEY);
  const closeAction = ref<CloseAction>(closeActionOf(stored.closeAction));
  const hideOnPlay = ref(bool(stored, 'hideOnPlay', true));
  const quietInGame = ref(bool(stored, 'quietInGame', true));
  const notifications = ref(bool(stored, 'notifications', true));
  const setupSkipped = ref(bool(stored, 'setupSkipped', false));
  const friendsOpen = ref(bool(stored, 'friendsOpen', false));

  const settingsTab = ref('');
  const closePrompt = ref(false);
  const inGame = ref(false);
  const gameSince = ref(0);
  const railTab = ref<RailTab>('friends');
  const chatWith = ref('');
  const pendingSearch = ref('');

  watch([closeAction, hideOnPlay, quietInGame, notifications, setupSkipped, friendsOpen], () => {
    writePrefs(DESKTOP_KEY, {
      closeAction: closeAction.value,
      hideOnPlay: hideOnPlay.value,
      quietInGame: quietInGame.value,
      notifications: notifications.value,
      setupSkipped: setupSkipped.value,
      friendsOpen: friendsOpen.value,
    });
  }, { flush: 'sync' });

  function openRail(chat = '', unfold = false): void {
    railTab.value = 'friends';
    chatWith.value = chat;
    if (unfold) friendsOpen.value = true;
  }

  return {
    closeAction,
    hideOnPlay,
    quietInGame,
    notifications,
    setupSkipped,
    friendsOpen,
    settingsTab,
    closePrompt,
    inGame,
    gameSince,
    railTab,
    chatWith,
    pendingSearch,
    openRail,
  };
});
