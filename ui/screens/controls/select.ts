// The select control's rules apart from the DOM: moving between options, type-ahead, placement.

export interface SelectOption<T = string | number> {
  value: T;
  label: string;
  group?: string;
  swatch?: string;
  disabled?: boolean;
}

type Options = readonly Pick<SelectOption<unknown>, 'label' | 'disabled'>[];

export type KeyPress = KeyboardEvent;

/** Whether an event happened outside all of the given elements. */
export function outside(ev: Event, ...elements: (Element | null | undefined)[]): boolean {
  const target = ev.target instanceof Node ? ev.target : null;
  return !target || !elements.some((el) => el?.contains(target));
}

const TYPE_AHEAD_MS = 500;
const LIST_GAP = 4;
const LIST_MARGIN = 12;
const LIST_MIN_HEIGHT = 80;
const WINDOW_INSET = 8;

/** The next enabled option from `from` in direction `step`, wrapping round; -1 when none. */
export function stepEnabled(options: Options, from: number, step: 1 | -1): number {
  const n = options.length;
  for (let i = 1; i <= n; i++) {
    const at = (((from + step * i) % n) + n) % n;
    if (!options[at]?.disabled) return at;
  }
  return -1;
}

export function firstEnabled(options: Options): number {
  return options.findIndex((o) => !o.disabled);
}

export function lastEnabled(options: Options): number {
  for (let i = options.length - 1; i >= 0; i--) if (!options[i]?.disabled) return i;
  return -1;
}

/** The option active on opening: the selected one if enabled, else the first enabled one. */
export function openingActive(options: Options, selected: number): number {
  return selected >= 0 && !options[selected]?.disabled ? selected : firstEnabled(options);
}

export interface TypeAhead {
  text: string;
  at: number;
}

/**
 * Extends or restarts the search text with `char` typed at `now`, and finds the option it makes
 * active: the first enabled one whose label starts with the text, looking from the option after
 * the active one for a one-character search and from the active one for a longer search.
 */
export function typeAhead(
  options: Options,
  active: number,
  state: TypeAhead | null,
  char: string,
  now: number,
): { state: TypeAhead; active: number } {
  const text = (state && now - state.at < TYPE_AHEAD_MS ? state.text : '') + char.toLowerCase();
  const n = options.length;
  const start = text.length === 1 ? active + 1 : Math.max(active, 0);
  for (let i = 0; i < n; i++) {
    const at = (start + i) % n;
    const o = options[at];
    if (o && !o.disabled && o.label.toLowerCase().startsWith(text)) return { state: { text, at: now }, active: at };
  }
  return { state: { text, at: now }, active };
}

export interface Box {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface Placement {
  /** Distance of the list's top edge from the window's top (below the button)… */
  top?: number;
  /** …or of its bottom edge from the window's bottom (above the button). */
  bottom?: number;
  left: number;
  minWidth: number;
  maxHeight: number;
}

/**
 * Where the open list goes: below the button, or above when it does not fit below and there is
 * more room above; as high as that room less a margin (never under 80 px); at least as wide as
 * the button, from its left edge, kept inside the window.
 */
export function placeList(
  button: Box,
  list: { width: number; height: number },
  viewport: { width: number; height: number },
): Placement {
  const below = viewport.height - button.bottom;
  const above = button.top;
  const up = list.height > below && above > below;
  const room = up ? above : below;
  const maxHeight = Math.max(LIST_MIN_HEIGHT, room - LIST_MARGIN);
  const width = Math.max(list.width, button.width);
  const left = Math.max(WINDOW_INSET, Math.min(button.left, viewport.width - WINDOW_INSET - width));
  const minWidth = button.width;
  return up
    ? { bottom: viewport.height - button.top + LIST_GAP, left, minWidth, maxHeight }
    : { top: button.bottom + LIST_GAP, left, minWidth, maxHeight };
}
