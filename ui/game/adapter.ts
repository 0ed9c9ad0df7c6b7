// The desktop engine adapter: the engine commands and events of the host behind one object.
import { invoke, listen, type FilesDigest, type Status, type Unlisten } from '../desktop/host';
import { keyError } from '../services/errors';
import { logFailure } from '../app/failures';

export interface EngineStatus {
  ready: boolean;
  /** Present when not ready: "no_executable", "no_resources" or "loading". */
  reason?: string;
  detail?: string;
}

export type GameResult = 'quit' | 'won' | 'lost' | 'draw' | 'disconnected';

export interface Report {
  result: GameResult;
  exit_code: number;
  opponents_left?: number;
}

export interface Outcome {
  exitCode: number;
  report?: Report;
}

export interface RunHandle {
  onStatus(listener: (line: string) => void): void;
  /** Settles with the outcome when the engine exits. */
  finished: Promise<Outcome>;
  /** Kills the engine; the outcome still arrives through `finished`. */
  abort(): void;
}

export interface Mission {
  scenario: string;
  name: string;
}

export interface Campaign {
  id: string;
  name: string;
  description: string;
  debug_only: boolean;
  missions: Mission[];
}

export interface EngineAdapter {
  readonly status: EngineStatus;
  init(): Promise<EngineStatus>;
  state(): EngineStatus;
  configure(kind: 'executable' | 'retail'): Promise<EngineStatus>;
  buildIdentity(): Promise<string>;
  /** The digest of the game files that decide how a game plays (cached by the host). */
  filesDigest(): Promise<FilesDigest>;
  hasMap(sha256: string): Promise<boolean>;
  installMap(sha256: string, bytes: Uint8Array): Promise<void>;
  readMap(sha256: string): Promise<Uint8Array | null>;
  readSettings(): Promise<Uint8Array | null>;
  writeSettings(bytes: Uint8Array): Promise<void>;
  campaigns(): Promise<Campaign[]>;
  launch(spawnIni: string, scenario: string, mapSha256?: string, gameId?: string): Promise<RunHandle>;
  launchMenu(): Promise<RunHandle>;
  readReplay(gameId: string): Promise<Uint8Array | null>;
  playReplay(mapSha256: string, data: Uint8Array): Promise<RunHandle>;
}

const RESULTS: Record<number, GameResult> = { 0: 'quit', 10: 'won', 11: 'lost', 12: 'draw', 13: 'disconnected' };

/** The outcome of an exit code: a report only for the engine's known game codes. */
export function outcomeOf(exitCode: number): Outcome {
  const result = RESULTS[exitCode];
  return result ? { exitCode, report: { result, exit_code: exitCode } } : { exitCode };
}

/** Readiness from the host's status record. */
export function statusOf(s: Status): EngineStatus {
  const detail = s.detail ?? undefined;
  if (s.executable && s.retail) return { ready: true };
  if (s.executable) return { ready: false, reason: 'no_resources', detail };
  return { ready: false, reason: 'no_executable', detail };
}

/** Parses the probe's answer; a "campaigns" member that is not a list means the engine cannot. */
export function parseCampaigns(text: string): Campaign[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw keyError('no_campaign_support');
  }
  const list = (parsed as { campaigns?: unknown } | null)?.campaigns;
  if (!Array.isArray(list)) throw keyError('no_campaign_support');
  return list as Campaign[];
}

/**
 * Subscribes to status lines and the exit before `start` runs, so that no line and no exit of a
 * fast engine is missed; a failed start ends both subscriptions.
 */
export async function runEngine(start: () => Promise<unknown>): Promise<RunHandle> {
  const listeners = new Set<(line: string) => void>();
  let settle!: (o: Outcome) => void;
  const finished = new Promise<Outcome>((resolve) => (settle = resolve));
  const offs: Unlisten[] = [];
  let over = false;
  const end = (): void => {
    over = true;
    for (const off of offs.splice(0)) off();
  };
  try {
    offs.push(
      await listen('kest://status', (line) => {
        if (!over) for (const l of listeners) l(line);
      }),
    );
    offs.push(
      await listen('kest://exit', (code) => {
        if (over) return;
        end();
        settle(outcomeOf(code));
      }),
    );
    await start();
  } catch (failure) {
    end();
    throw failure;
  }
  return {
    onStatus: (listener) => void listeners.add(listener),
    finished,
    abort: () => void invoke('kest_kill').catch(logFailure('killing the engine')),
  };
}

function desktopAdapter(): EngineAdapter {
  let status: EngineStatus = { ready: false, reason: 'no_executable' };
  const adapter: EngineAdapter = {
    get status() {
      return status;
    },
    async init() {
      status = statusOf(await invoke('kest_status'));
      return status;
    },
    state: () => status,
    async configure(kind) {
      await invoke('kest_configure', { kind });
      return adapter.init();
    },
    buildIdentity: () => invoke('kest_build_identity'),
    filesDigest: () => invoke('kest_files_digest'),
    hasMap: (sha256) => invoke('kest_has_map', { sha256 }),
    installMap: async (sha256, bytes) => void (await invoke('kest_install_map', { sha256, bytes })),
    readMap: (sha256) => invoke('kest_read_map', { sha256 }),
    readSettings: () => invoke('kest_read_settings'),
    writeSettings: async (bytes) => void (await invoke('kest_write_settings', { bytes })),
    campaigns: async () => parseCampaigns(await invoke('kest_probe')),
    launch: (spawnIni, scenario, mapSha256 = '', gameId = '') =>
      runEngine(() => invoke('kest_spawn', { spawnIni, scenario, mapSha256, gameId })),
    launchMenu: () => runEngine(() => invoke('kest_play')),
    readReplay: (gameId) => invoke('kest_read_replay', { gameId }),
    playReplay: (mapSha256, data) => runEngine(() => invoke('kest_play_replay', { mapSha256, data })),
  };
  return adapter;
}

let current: EngineAdapter | null = null;

/** The one adapter of the page. */
export function engineAdapter(): EngineAdapter {
  current ??= desktopAdapter();
  return current;
}

/** Puts another adapter in place (unit tests). */
export function setEngineAdapter(adapter: EngineAdapter | null): void {
  current = adapter;
}
