// One shared second tick for the elapsed-time texts of the frame.
import { onScopeDispose, ref, type Ref } from 'vue';

export function useSecondTick(): Ref<number> {
  const now = ref(Date.now());
  const timer = setInterval(() => (now.value = Date.now()), 1000);
  onScopeDispose(() => clearInterval(timer));
  return now;
}
