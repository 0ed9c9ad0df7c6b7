// Entering the room a screen shows: the room of the address (a password in it is used once and
// dropped from it), or with the password typed into the prompt that a refused join opens.
import { ref, watch } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import type { useActions } from '../../app/actions';
import { useToastStore } from '../../app/toast';
import { t } from '../../services/catalogue';
import { useRoomStore } from '../../services/room';

export function useRoomEntry(roomId: () => string, actions: ReturnType<typeof useActions>) {
  const route = useRoute();
  const router = useRouter();
  const store = useRoomStore();
  const toast = useToastStore();

  const prompt = ref(false);
  const password = ref('');
  const joining = ref(false);

  async function join(id: string, typed: string | null): Promise<void> {
    const fromPrompt = typed !== null;
    if (!fromPrompt) prompt.value = false;
    joining.value = true;
    try {
      if (typed === null) await store.enter(id, typeof route.query.password === 'string' ? route.query.password : '');
      else await store.join(id, typed);
      prompt.value = false;
      if (typeof route.query.password === 'string') void router.replace({ name: 'room', params: { id } });
    } catch (failure) {
      if (roomId() !== id) return;
      // A wrong or missing password asks again; any other failure reads as the runner reads it.
      if (failure instanceof Error && failure.message === 'room_password') {
        if (fromPrompt && typed) toast.show(t('errors.room_password'), 'error');
        password.value = '';
        prompt.value = true;
      } else {
        await actions.report(failure);
        void router.replace({ name: 'lobby' });
      }
    } finally {
      joining.value = false;
    }
  }

  function submit(): void {
    void join(roomId(), password.value);
  }

  function cancel(): void {
    prompt.value = false;
    void router.replace({ name: 'lobby' });
  }

  watch(roomId, (id) => void join(id, null), { immediate: true });

  return { prompt, password, joining, submit, cancel };
}
