// Typed access to the launcher's command bridge (window.kestrelHost, injected by the host
// before any page code runs).

export interface Status {
  executable: boolean;
  retail: boolean;
  detail: string | null;
  engine_path: string | null;
  engine_bundled: boolean;
}

/** The digest of the retail files that decide how a game plays; equal digests play in step. */
export interface FilesDigest {
  sha256: string;
  files: number;
  bytes: number;
  /** When it was computed, ms since the epoch. */
  computedAt: number;
}

export interface TrayLabels {
  status: string;
  open: string;
  search: string | null;
  quit: string;
}

export interface UpdateProgress {
  got: number;
  total: number | null;
}

export interface FileDrop {
  type: 'enter' | 'over' | 'drop' | 'leave';
  paths: string[];
  position: { x: number; y: number };
}

type None = Record<string, never>;
type Bytes = Uint8Array | number[];

/** Every host command: its arguments and its result. */
export interface Commands {
  kest_page_ready: [None, null];
  kest_quit: [None, null];
  kest_show: [None, null];
  kest_hide: [None, null];
  kest_minimize: [None, null];
  kest_toggle_maximize: [None, null];
  kest_start_drag: [None, null];
  kest_attention: [{ urgent: boolean }, null];
  kest_notify: [{ title: string; body: string }, null];
  kest_set_tray: [{ labels: TrayLabels }, null];
  kest_autostart: [{ enabled?: boolean | null }, boolean];
  kest_open_url: [{ url: string }, null];
  kest_update_fetch: [None, string | null];
  kest_update_install: [None, null];
  kest_configure: [{ kind: string }, null];
  kest_status: [None, Status];
  kest_detect_retail: [None, string | null];
  kest_set_retail: [{ path: string }, boolean];
  kest_probe: [None, string];
  kest_build_identity: [None, string];
  kest_files_digest: [None, FilesDigest];
  kest_read_settings: [None, Uint8Array | null];
  kest_write_settings: [{ bytes: Bytes }, null];
  kest_spawn: [{ spawnIni: string; scenario: string; mapSha256: string; gameId: string }, null];
  kest_play: [None, null];
  kest_kill: [None, null];
  kest_engine_log: [{ lines: number }, string];
  kest_open_logs: [None, null];
  kest_read_replay: [{ gameId: string }, Uint8Array | null];
  kest_play_replay: [{ mapSha256: string; data: Bytes }, null];
  kest_has_map: [{ sha256: string }, boolean];
  kest_install_map: [{ sha256: string; bytes: Bytes }, null];
  kest_read_map: [{ sha256: string }, Uint8Array | null];
  kest_read_dropped_map: [{ path: string }, Uint8Array];
  kest_save_file: [{ name: string; bytes: Bytes }, boolean];
}

/** Every host event and its payload. */
export interface Events {
  'kest://status': string;
  'kest://exit': number;
  'kest://tray': string;
  'kest://close-requested': null;
  'kest://update-progress': UpdateProgress;
  'kest://file-drop': FileDrop;
}

export type CommandName = keyof Commands;
export type EventName = keyof Events;
export type Unlisten = () => void;

export interface KestrelHost {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    kestrelHost?: KestrelHost;
  }
}

/** True when the page runs inside the launcher (not in a plain browser or a unit test). */
export function inHost(): boolean {
  return typeof window !== 'undefined' && window.kestrelHost !== undefined;
}

function host(): KestrelHost {
  const h = typeof window !== 'undefined' ? window.kestrelHost : undefined;
  if (!h) throw new Error('the launcher bridge is not available');
  return h;
}

export function invoke<N extends CommandName>(
  name: N,
  ...args: Commands[N][0] extends None ? [] | [None] : [Commands[N][0]]
): Promise<Commands[N][1]> {
  // Outside the launcher the call fails like any other, as a rejected promise.
  try {
    return host().invoke(name, args[0] ?? {}) as Promise<Commands[N][1]>;
  } catch (reason) {
    return Promise.reject(reason);
  }
}

export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<Unlisten> {
  return host().listen(event, handler as (payload: unknown) => void);
}
