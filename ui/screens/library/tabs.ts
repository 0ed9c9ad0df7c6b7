/** The section tabs the map library and the replays screen share. */
export const LIBRARY_TABS = [
  { route: 'maps', label: 'desk.library.maps' },
  { route: 'replays', label: 'desk.library.replays' },
] as const;
