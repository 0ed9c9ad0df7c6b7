import { defineStore } from 'pinia';
import { ref } from 'vue';

export const usePlayerCardStore = defineStore('playerCard', () => {
  const userId = ref('');
  const name = ref('');

  function open(id: string, shownName = ''): void {
    name.value = shownName;
    userId.value = id;
  }

  function close(): void {
    userId.value = '';
  }

  return { userId, name, open, close };
});
