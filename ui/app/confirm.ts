import { defineStore } from 'pinia';
import { shallowRef } from 'vue';

export interface ConfirmRequest {
  title: string;
  body?: string;
  action: string;
  danger?: boolean;
}

export interface PendingConfirm extends ConfirmRequest {
  answer: (yes: boolean) => void;
}

export const useConfirmStore = defineStore('confirm', () => {
  const pending = shallowRef<PendingConfirm | null>(null);

  /** Shows the question (answering any open one with no) and resolves with the user's answer. */
  function ask(request: ConfirmRequest): Promise<boolean> {
    pending.value?.answer(false);
    return new Promise((resolve) => {
      const open: PendingConfirm = {
        ...request,
        answer: (yes) => {
          if (pending.value === open) pending.value = null;
          resolve(yes);
        },
      };
      pending.value = open;
    });
  }

  return { pending, ask };
});
