// Dialog behaviour: keys for the topmost dialog only, focus kept inside, focus returned on close.
import { nextTick, onBeforeUnmount, onMounted, type Ref } from 'vue';
import { openLayer } from './layers';

// Open dialogs in page order: Tab reaches only the last one (Escape goes by the layers, where an
// open list may lie over the dialog).
const open: HTMLElement[] = [];

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.closest('[hidden]') && getComputedStyle(el).display !== 'none',
  );
}

// A dialog whose safe answer is its main action (the rejoin dialog's "Back to game") marks that
// control with data-autofocus; otherwise the first field, else the secondary button.
function initialFocus(root: HTMLElement): HTMLElement | null {
  return (
    root.querySelector<HTMLElement>('[data-autofocus]:not([disabled])') ??
    root.querySelector<HTMLElement>('form input:not([disabled]), form select:not([disabled])') ??
    root.querySelector<HTMLElement>('input, select') ??
    root.querySelector<HTMLElement>('.modal__actions .btn--ghost') ??
    root.querySelector<HTMLElement>('button')
  );
}

export function useDialog(dialog: Ref<HTMLElement | null>, close: () => void): void {
  let returnFocus: Element | null = null;
  let release = (): void => undefined;

  function onKey(ev: KeyboardEvent): void {
    const el = dialog.value;
    if (!el || open[open.length - 1] !== el) return;
    if (ev.key === 'Tab') {
      ev.preventDefault();
      const items = focusables(el);
      if (!items.length) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      let next: number;
      if (ev.shiftKey) next = at <= 0 ? items.length - 1 : at - 1;
      else next = at < 0 || at >= items.length - 1 ? 0 : at + 1;
      items[next]?.focus();
    }
  }

  onMounted(async () => {
    returnFocus = document.activeElement;
    if (dialog.value) open.push(dialog.value);
    release = openLayer({ dismiss: close });
    document.addEventListener('keydown', onKey);
    await nextTick();
    if (dialog.value) initialFocus(dialog.value)?.focus();
  });

  onBeforeUnmount(() => {
    document.removeEventListener('keydown', onKey);
    release();
    const at = dialog.value ? open.indexOf(dialog.value) : -1;
    if (at >= 0) open.splice(at, 1);
    if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus();
  });
}
