// Moving the keyboard focus on when the control that held it is replaced.

/** Whether the focus rests on nothing the user chose: the page itself, or an element gone from it. */
export function focusLost(): boolean {
  const here = document.activeElement;
  return !here || here === document.body || !here.isConnected;
}

/** Focuses the first element under `root` that matches `selector`; false when there is none. */
export function focusFirst(root: Element | null | undefined, selector: string): boolean {
  const el = root?.querySelector<HTMLElement>(selector);
  if (!el) return false;
  el.focus();
  return true;
}
