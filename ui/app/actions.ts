// The action runner: one guarded task per button press, failures shown as error toasts. Views that
// run their own loads (a page of records, a search) report their failures through it too, so a
// failure reads the same wherever it happens.
import { reactive } from 'vue';
import { t } from '../services/catalogue';
import { errorKey } from '../services/errors';
import { useToastStore } from './toast';

const PLAIN_KEY = /^[a-z_]+$/;

/** The error key a failure reads as: a raised plain key as it is, else what the service's answer says. */
export async function failureKey(failure: unknown): Promise<string> {
  const message = failure instanceof Error ? failure.message : '';
  return PLAIN_KEY.test(message) ? message : errorKey(failure);
}

export function useActions(quiet: readonly string[] = []) {
  const toast = useToastStore();
  const pending = reactive(new Set<string>());

  /** Shows the failure's text as an error toast unless its key is quiet; answers the key. */
  async function report(failure: unknown): Promise<string> {
    const code = await failureKey(failure);
    if (!quiet.includes(code)) toast.show(t(`errors.${code}`), 'error');
    return code;
  }

  async function run(key: string, task: () => Promise<unknown>): Promise<boolean> {
    if (pending.has(key)) return false;
    pending.add(key);
    try {
      await task();
      return true;
    } catch (failure) {
      await report(failure);
      return false;
    } finally {
      pending.delete(key);
    }
  }

  return { pending, run, report };
}
