// The open list under a button, shared by the select control and the action menu: opening and
// closing, the active entry, the keys, and placing the list where it fits.
import { computed, nextTick, onBeforeUnmount, ref, watch, type Ref } from 'vue';
import {
  firstEnabled,
  lastEnabled,
  outside,
  placeList,
  stepEnabled,
  typeAhead,
  type KeyPress,
  type Placement,
  type TypeAhead,
} from './select';
import { openLayer, scrollMoves } from './layers';

export interface PopupEntry {
  label: string;
  disabled?: boolean;
}

export interface PopupListOptions {
  entries: () => readonly PopupEntry[];
  /** Disabled or busy: the list will not open, and an open one closes. */
  inert: () => boolean;
  /** The id of the list element; entries are `${listId}-${index}`. */
  listId: string;
  button: Readonly<Ref<HTMLElement | null>>;
  list: Readonly<Ref<HTMLElement | null>>;
  /** The entry active on opening. */
  opening: (entries: readonly PopupEntry[]) => number;
  /** An enabled entry was chosen; the list is already closed. */
  chosen: (index: number) => void;
  /** Keep Escape from handlers further up too (a menu inside a panel that Escape would close). */
  stopEscape?: boolean;
}

export function usePopupList(o: PopupListOptions) {
  const open = ref(false);
  const active = ref(-1);
  const placement = ref<Placement | null>(null);
  let search: TypeAhead | null = null;
  let release = (): void => undefined;

  const entryId = (index: number): string => `${o.listId}-${index}`;

  function show(): void {
    const entries = o.entries();
    if (o.inert() || open.value || entries.length === 0) return;
    active.value = o.opening(entries);
    search = null;
    open.value = true;
    release = openLayer({ dismiss: close });
    document.addEventListener('pointerdown', onOutsidePress, true);
    window.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', close);
    void nextTick(() => {
      place();
      reveal();
    });
  }

  function close(): void {
    if (!open.value) return;
    open.value = false;
    placement.value = null;
    release();
    document.removeEventListener('pointerdown', onOutsidePress, true);
    window.removeEventListener('scroll', onScroll, true);
    window.removeEventListener('resize', close);
  }

  function toggle(): void {
    if (open.value) close();
    else show();
  }

  function choose(index: number): void {
    const entry = o.entries()[index];
    if (!entry || entry.disabled) return;
    close();
    o.chosen(index);
  }

  function hover(index: number): void {
    const entry = o.entries()[index];
    if (entry && !entry.disabled) active.value = index;
  }

  function place(): void {
    const b = o.button.value;
    const l = o.list.value;
    if (!b || !l) return;
    const r = b.getBoundingClientRect();
    placement.value = placeList(
      { top: r.top, bottom: r.bottom, left: r.left, width: r.width },
      { width: l.scrollWidth, height: l.scrollHeight },
      { width: window.innerWidth, height: window.innerHeight },
    );
  }

  function reveal(): void {
    const el = active.value >= 0 ? document.getElementById(entryId(active.value)) : null;
    el?.scrollIntoView?.({ block: 'nearest' });
  }

  function onOutsidePress(ev: Parameters<typeof outside>[0]): void {
    if (outside(ev, o.button.value, o.list.value)) close();
  }

  function onScroll(ev: Parameters<typeof outside>[0]): void {
    if (outside(ev, o.list.value) && scrollMoves(ev, o.button.value)) close();
  }

  function onKey(ev: KeyPress): void {
    if (!open.value) {
      if (['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(ev.key)) {
        ev.preventDefault();
        show();
      }
      return;
    }
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const entries = o.entries();
    switch (ev.key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        ev.preventDefault();
        const next = stepEnabled(entries, active.value, ev.key === 'ArrowDown' ? 1 : -1);
        if (next >= 0) active.value = next;
        return;
      }
      case 'Home':
      case 'End': {
        ev.preventDefault();
        const at = ev.key === 'Home' ? firstEnabled(entries) : lastEnabled(entries);
        if (at >= 0) active.value = at;
        return;
      }
      case 'Enter':
      case ' ':
        ev.preventDefault();
        if (active.value >= 0) choose(active.value);
        else close();
        return;
      case 'Escape':
        ev.preventDefault();
        if (o.stopEscape) ev.stopPropagation();
        close();
        return;
      case 'Tab':
        // The focus moves on as usual.
        close();
        return;
    }
    if (ev.key.length === 1) {
      ev.preventDefault();
      const found = typeAhead(entries, active.value, search, ev.key, Date.now());
      search = found.state;
      active.value = found.active;
    }
  }

  watch(active, () => {
    if (open.value) void nextTick(reveal);
  });

  // Entries may change while open; keep the active one pointing at an enabled entry.
  watch(o.entries, (entries) => {
    if (!open.value) return;
    if (entries.length === 0) close();
    else if (active.value >= entries.length || entries[active.value]?.disabled) active.value = firstEnabled(entries);
  });

  watch(o.inert, (now) => {
    if (now) close();
  });

  onBeforeUnmount(close);

  const listStyle = computed(() => {
    const p = placement.value;
    if (!p) return { visibility: 'hidden' as const, top: '0px', left: '0px' };
    return {
      top: p.top === undefined ? undefined : `${p.top}px`,
      bottom: p.bottom === undefined ? undefined : `${p.bottom}px`,
      left: `${p.left}px`,
      minWidth: `${p.minWidth}px`,
      maxHeight: `${p.maxHeight}px`,
    };
  });

  return { open, active, listStyle, entryId, show, close, toggle, choose, hover, onKey };
}
