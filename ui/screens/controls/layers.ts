// What lies over the page — dialogs and the open lists of selects and menus — in the order it
// opened. Escape belongs to the topmost layer alone, so an open list inside a dialog closes and
// the dialog, with whatever was typed into it, stays.

export interface Layer {
  dismiss(): void;
}

const stack: Layer[] = [];

function onKey(ev: KeyboardEvent): void {
  // A control that used the key itself (an open list closing) has marked it.
  if (ev.key !== 'Escape' || ev.defaultPrevented) return;
  const top = stack[stack.length - 1];
  if (!top) return;
  ev.preventDefault();
  top.dismiss();
}

/** Puts a layer on top; the answer takes it off again (only once, wherever it then lies). */
export function openLayer(layer: Layer): () => void {
  if (stack.length === 0) document.addEventListener('keydown', onKey);
  stack.push(layer);
  let open = true;
  return () => {
    if (!open) return;
    open = false;
    const at = stack.lastIndexOf(layer);
    if (at >= 0) stack.splice(at, 1);
    if (stack.length === 0) document.removeEventListener('keydown', onKey);
  };
}

/**
 * Whether a scroll can have moved `anchor` (the button an open list hangs from): a scroll of the
 * page or of a box around the button. A text field scrolling its own text does not.
 */
export function scrollMoves(ev: Event, anchor: Element | null): boolean {
  const target = ev.target;
  if (!(target instanceof Node)) return true;
  return !!anchor && target.contains(anchor);
}
