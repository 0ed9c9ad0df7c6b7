// The action runner: one guarded task per button press, failures shown as error toasts.
import { reactive } from 'vue';
import { t } from '../services/catalogue';
import { errorKey } from '../services/errors';
import { useToastStore } from './toast';

const PLAIN_KEY = /^[a-z_]+$/;

export function useActions(quiet: readonly string[] = []) {
  const toast = useToastStore();
  const pending = reactive(new Set<string>());

  async function run(key: string, task: () => Promise<unknown>): Promise<boolean> {
    if (pending.has(key)) return false;
    pending.add(key);
    try {
      await task();
      return true;
    } catch (failure) {
      const message = failure instanceof Error ? failure.message : '';
      const code = PLAIN_KEY.test(message) ? message : await errorKey(failure);
      if (!quiet.includes(code)) toast.show(t(`errors.${code}`), 'error');
      return false;
    } finally {
      pending.delete(key);
    }
  }

  return { pending, run };
}
