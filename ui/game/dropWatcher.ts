// Files dropped onto the window, as the host reports them (kest://file-drop).
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import { inHost, listen, type FileDrop, type Unlisten } from '../desktop/host';

/** Handles one drop event; `over` follows drag-enter until drag-leave or drop. */
export function dropHandler(over: Ref<boolean>, onDrop: (paths: string[]) => void) {
  return (event: FileDrop): void => {
    switch (event.type) {
      case 'enter':
        over.value = true;
        break;
      case 'leave':
        over.value = false;
        break;
      case 'drop':
        over.value = false;
        onDrop(event.paths);
        break;
    }
  };
}

/** Watches drops while the calling component is shown. */
export function useDropWatcher(onDrop: (paths: string[]) => void): { over: Ref<boolean> } {
  const over = ref(false);
  let off: Unlisten | null = null;
  let gone = false;
  onMounted(async () => {
    if (!inHost()) return;
    const unlisten = await listen('kest://file-drop', dropHandler(over, onDrop));
    // Unmounted while subscribing: let go at once.
    if (gone) unlisten();
    else off = unlisten;
  });
  onBeforeUnmount(() => {
    gone = true;
    off?.();
  });
  return { over };
}
