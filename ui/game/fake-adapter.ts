// An engine adapter for unit tests: runs that the test ends with an exit code.
import { vi } from 'vitest';
import { outcomeOf, setEngineAdapter, type EngineAdapter, type EngineStatus, type Outcome, type RunHandle } from './adapter';
import { useGameStore } from './game';
import { useLastGameStore } from './lastGame';

export interface FakeRun {
  kind: 'launch' | 'menu' | 'replay';
  args: unknown[];
  status(line: string): void;
  exit(code: number): void;
}

export function fakeAdapter(initial: EngineStatus = { ready: true }) {
  let status = initial;
  const runs: FakeRun[] = [];
  const maps = new Map<string, Uint8Array>();
  const replays = new Map<string, Uint8Array>();
  let failStart: string | null = null;

  function start(kind: FakeRun['kind'], args: unknown[]): Promise<RunHandle> {
    // The bridge rejects with the host's message text itself.
    if (failStart !== null) return Promise.reject(failStart);
    const listeners: ((l: string) => void)[] = [];
    let settle!: (o: Outcome) => void;
    const finished = new Promise<Outcome>((r) => (settle = r));
    const run: FakeRun = {
      kind,
      args,
      status: (line) => listeners.forEach((l) => l(line)),
      exit: (code) => settle(outcomeOf(code)),
    };
    runs.push(run);
    return Promise.resolve({
      onStatus: (l) => void listeners.push(l),
      finished,
      // The host kills the engine; its waiter reports -1.
      abort: () => queueMicrotask(() => run.exit(-1)),
    });
  }

  const adapter: EngineAdapter = {
    get status() {
      return status;
    },
    init: vi.fn(async () => status),
    state: () => status,
    configure: vi.fn(async () => status),
    buildIdentity: vi.fn(async () => 'abc123.net'),
    filesDigest: vi.fn(async () => ({ sha256: 'f0'.repeat(32), files: 12, bytes: 600_000_000, computedAt: 1_700_000_000_000 })),
    hasMap: vi.fn(async (sha) => maps.has(sha)),
    installMap: vi.fn(async (sha, bytes) => void maps.set(sha, bytes)),
    readMap: vi.fn(async (sha) => maps.get(sha) ?? null),
    readSettings: vi.fn(async () => null),
    writeSettings: vi.fn(async () => undefined),
    campaigns: vi.fn(async () => []),
    launch: vi.fn((...args: unknown[]) => start('launch', args)),
    launchMenu: vi.fn(() => start('menu', [])),
    readReplay: vi.fn(async (id) => replays.get(id) ?? null),
    playReplay: vi.fn((...args: unknown[]) => start('replay', args)),
  };

  return {
    adapter,
    runs,
    maps,
    replays,
    setStatus: (s: EngineStatus) => void (status = s),
    failStartWith: (message: string | null) => void (failStart = message),
    /** The latest run, once the store has started more than `after` runs. */
    async run(after = 0): Promise<FakeRun> {
      await vi.waitFor(() => {
        if (runs.length <= after) throw new Error('no run yet');
      });
      return runs[runs.length - 1]!;
    },
  };
}

/**
 * The real game store on a fake engine, started unless told otherwise, for the stores and views
 * that hand games to it. `host.disk` is the files digest the host answers when asked; the game's
 * launch, replay upload and the last game's record are logged instead of run, and a case steers
 * the map check through `ensureMap` (a map the room names is there unless told otherwise).
 */
export async function fakeGameSession(
  over: {
    build?: string;
    resources?: EngineStatus;
    disk?: string;
    start?: boolean;
    ensureMap?: (sha256: string) => Promise<boolean>;
    /** Where the log goes: one list shared by several users' stores. */
    log?: string[];
  } = {},
) {
  const fake = fakeAdapter(over.resources ?? { ready: true });
  const host = { disk: over.disk ?? '' };
  vi.mocked(fake.adapter.buildIdentity).mockResolvedValue(over.build ?? 'b1');
  vi.mocked(fake.adapter.filesDigest).mockImplementation(async () => ({
    sha256: host.disk,
    files: 12,
    bytes: 600_000_000,
    computedAt: 1_700_000_000_000,
  }));
  setEngineAdapter(fake.adapter);
  const game = useGameStore();
  const log = over.log ?? [];
  vi.spyOn(game, 'launch').mockImplementation(async (id) => void log.push(`launch ${id}`));
  vi.spyOn(game, 'uploadReplay').mockImplementation(async (id) => void log.push(`upload ${id}`));
  vi.spyOn(game, 'ensureMap').mockImplementation(over.ensureMap ?? (async () => true));
  vi.spyOn(useLastGameStore(), 'started').mockImplementation((id) => void log.push(`started ${id}`));
  if (over.start !== false) await game.init();
  /** The digest the page knows, as if the host had just answered it ('' for none). */
  const knowFiles = (sha256: string) =>
    (game.files = sha256 ? { sha256, files: 12, bytes: 600_000_000, computedAt: 1_700_000_000_000 } : null);
  return { game, fake, host, log, knowFiles };
}
