// The `game` store: readiness of the engine and game files, the build identity, and the one game
// that may be starting or running. Only this store starts the engine.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef, watch } from 'vue';
import { useNodeStore, useSessionStore } from '../services/session';
import { withRetry } from '../services/rpc';
import { keyError } from '../services/errors';
import { invoke, type FilesDigest } from '../desktop/host';
import { readItem, removeItem, writeItem } from '../services/storage';
import { engineAdapter, type EngineStatus, type Outcome, type Report, type RunHandle } from './adapter';
import type { CampaignSelection, Relay } from './relay';
import type { MapFile, TransferDeps } from './transfers';
import { logFailure } from '../app/failures';

// The room and the desktop frame read this store from the first screen on: the relay and the
// transfers (maps, replays) load when a game or a map first needs them.
const relayCode = () => import('./relay');
const transferCode = () => import('./transfers');

export const ENGINE_GONE_KEY = 'kest.engineGone';
export const LAST_GAME_KEY = 'kest.lastGame';
export const CAMPAIGN_PROGRESS_KEY = 'kest.campaign.progress';

export type Phase = 'idle' | 'spawning' | 'running' | 'finished' | 'error';
/** What the current (or last) game is, for the desktop frame's panels. */
export type GameKind = '' | 'room' | 'campaign' | 'lan' | 'replay';

/** What the service (or a rejoin) hands over to start a prepared game. */
export interface SpawnRecord {
  spawn_ini: string;
  scenario: string;
  map?: { sha256?: string } | null;
  offline?: unknown;
}

type Prepared =
  | { kind: 'menu' }
  | { kind: 'replay'; digest: string; data: Uint8Array }
  | { kind: 'spawn'; record: SpawnRecord; scenario: string; campaign?: boolean };

const PLAIN_KEY = /^[a-z_]+$/;
const KNOWN_EXITS = new Set([0, 10, 11, 12, 13]);

/** A failure's text: host commands reject with the message itself, the page with errors. */
function messageOf(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  return failure instanceof Error ? failure.message : '';
}

/** "kest.campaign.progress": campaign id → scenarios of the missions won. */
export function campaignProgress(): Record<string, string[]> {
  try {
    const parsed: unknown = JSON.parse(readItem('local', CAMPAIGN_PROGRESS_KEY) || '{}');
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    const out: Record<string, string[]> = {};
    for (const [id, list] of Object.entries(parsed)) {
      if (Array.isArray(list)) out[id] = list.filter((s): s is string => typeof s === 'string');
    }
    return out;
  } catch {
    return {};
  }
}

function markWon(campaignId: string, scenario: string): void {
  const all = campaignProgress();
  const won = all[campaignId] ?? [];
  if (!won.includes(scenario)) all[campaignId] = [...won, scenario];
  writeItem('local', CAMPAIGN_PROGRESS_KEY, JSON.stringify(all));
}

export const useGameStore = defineStore('game', () => {
  const session = useSessionStore();
  const nodes = useNodeStore();

  const resources = ref<EngineStatus>({ ready: false, reason: 'loading' });
  const loading = ref<number | null>(null);
  const build = ref('');
  const initialized = ref(false);
  const phase = ref<Phase>('idle');
  const status = ref('');
  const error = ref('');
  const errorDetail = ref('');
  const gameId = ref('');
  const campaign = shallowRef<CampaignSelection | null>(null);
  const campaignReport = shallowRef<Report | null>(null);
  const menu = ref(false);
  const replay = ref(false);
  const offline = ref(false);
  const progress = ref<Record<string, number>>({});
  /** The game files digest the host last answered; null while unknown (no folder, or it failed). */
  const files = shallowRef<FilesDigest | null>(null);

  let identity: Promise<string> | null = null;
  let initRun: Promise<void> | null = null;
  let handle: RunHandle | null = null;
  let stopRequested = false;

  const adapter = () => engineAdapter();
  const deps = (): TransferDeps => ({
    adapter: adapter(),
    rpc: (id, payload) => session.rpc(id, payload),
    download: (path, onGot) => nodes.kest.download(path, onGot),
  });
  let uploader: ReturnType<typeof loadUploader> | null = null;
  function loadUploader() {
    return transferCode().then(({ replayUploader }) =>
      replayUploader({
        get adapter() {
          return adapter();
        },
        rpc: (id, payload) => session.rpc(id, payload),
      }),
    );
  }
  // One uploader for the store's life: it remembers the replays sent and those to skip.
  const replays = () => (uploader ??= loadUploader());

  function identify(): Promise<string> {
    identity ??= adapter()
      .buildIdentity()
      .catch(() => 'unknown')
      .then((b) => (build.value = b));
    return identity;
  }

  function init(): Promise<void> {
    initRun ??= (async () => {
      await identify();
      const status = await adapter()
        .init()
        .catch(() => adapter().state());
      // A copy: the store's record may be patched without touching the adapter's own.
      resources.value = { ...status };
      loading.value = null;
      initialized.value = true;
      // A build-info file written just after start-up: ask once more.
      if (build.value === 'unknown') {
        identity = null;
        await identify();
      }
    })();
    return initRun;
  }

  function retryInit(): Promise<void> {
    initRun = null;
    resources.value = { ready: false, reason: 'loading' };
    return init();
  }

  function refreshResources(): void {
    resources.value = { ...adapter().state() };
  }

  /** Points the engine at the retail game or at an executable the user picks. */
  async function configure(which: 'retail' | 'executable'): Promise<void> {
    await adapter().configure(which);
    refreshResources();
  }

  const DIGEST = /^[0-9a-f]{64}$/;
  let filesQueue: Promise<string> = Promise.resolve('');

  async function askFiles(): Promise<string> {
    try {
      if (!resources.value.ready) {
        files.value = null;
      } else {
        const answer = await adapter().filesDigest();
        files.value = DIGEST.test(answer?.sha256 ?? '') ? { ...answer } : null;
      }
    } catch (failure) {
      console.warn('game files digest failed', failure);
      files.value = null;
    }
    return files.value?.sha256 ?? '';
  }

  /**
   * Asks the host for the game files digest. The host caches it by size and modification time, so
   * asking again is cheap and notices files changed on disk. Questions run one after another, so
   * the last answer is the one to the last question (a folder changed meanwhile is not missed).
   */
  function refreshFiles(): Promise<string> {
    filesQueue = filesQueue.then(askFiles);
    return filesQueue;
  }

  // Every change of the readiness record (a game folder chosen, changed or lost) asks again.
  watch(resources, () => void refreshFiles());

  function setProgress(sha256: string, f: number | null): void {
    const next = { ...progress.value };
    if (f === null) delete next[sha256];
    else next[sha256] = f;
    progress.value = next;
  }

  const ensureMap = async (sha256: string) =>
    (await transferCode()).ensureMap(deps(), sha256, (f) => setProgress(sha256, f));
  const uploadMap = async (file: MapFile, onProgress?: (f: number) => void) =>
    (await transferCode()).uploadMap(deps(), file, onProgress);
  const uploadReplay = async (id: string) => (await replays()).upload(id);

  /** A map file dropped onto the window; the host's refusals in key form reach the catalogue. */
  async function readDroppedMap(path: string): Promise<Blob> {
    try {
      const bytes = await invoke('kest_read_dropped_map', { path });
      return new Blob([bytes as Uint8Array<ArrayBuffer>]);
    } catch (failure) {
      const message = messageOf(failure);
      throw keyError(PLAIN_KEY.test(message) ? message : 'request_failed');
    }
  }

  function engineEnded(id: string): boolean {
    return id !== '' && readItem('local', ENGINE_GONE_KEY) === id;
  }

  /** Whether the service still counts `id` as the player's running game (unknown counts as yes). */
  async function stillActive(id: string): Promise<boolean> {
    try {
      const answer = await session.rpc<{ game?: { game_id?: string } | null }>('game.active', {});
      return answer.game?.game_id === id;
    } catch {
      return true;
    }
  }

  async function settleRelay(relay: Relay, id: string, report: Partial<Report> | undefined): Promise<void> {
    const quit = !report?.result || report.result === 'quit';
    if (quit && id && (await stillActive(id))) {
      // The service keeps the game for a rejoin; finishing it here would end it for everyone.
      writeItem('local', ENGINE_GONE_KEY, id);
      return;
    }
    await (await relayCode()).postFinish(relay, report?.result, report?.opponents_left);
  }

  async function common(id: string, selection: CampaignSelection | null, isReplay: boolean, prepare: () => Promise<Prepared>) {
    if (phase.value === 'spawning' || phase.value === 'running') return;
    if (id) removeItem('local', ENGINE_GONE_KEY);
    gameId.value = id;
    campaign.value = selection;
    menu.value = false;
    replay.value = isReplay;
    offline.value = false;
    if (selection) campaignReport.value = null;
    phase.value = 'spawning';
    status.value = 'starting';
    error.value = '';
    errorDetail.value = '';

    let relay: Relay | null = null;
    let stopKeepAlive: (() => void) | null = null;
    try {
      await init();
      if (!resources.value.ready) throw keyError(resources.value.reason ?? 'no_resources');
      const prepared = await prepare();
      if (prepared.kind === 'menu') {
        menu.value = true;
        handle = await adapter().launchMenu();
      } else if (prepared.kind === 'replay') {
        handle = await adapter().playReplay(prepared.digest, prepared.data);
      } else {
        const { record } = prepared;
        const { keepAlive, relayFromAnswer, relayFromSpawn } = await relayCode();
        const fromAnswer = relayFromAnswer(record.offline);
        relay = fromAnswer ?? relayFromSpawn(record.spawn_ini);
        offline.value = fromAnswer !== null;
        if (fromAnswer && id) (await replays()).skip(id);
        if (fromAnswer) stopKeepAlive = keepAlive(fromAnswer);
        handle = await adapter().launch(
          record.spawn_ini,
          prepared.scenario,
          record.map?.sha256 ?? '',
          offline.value ? '' : id,
        );
      }
      phase.value = 'running';
      handle.onStatus((line) => (status.value = line));

      const outcome: Outcome = await handle.finished;
      const stopped = stopRequested;
      stopRequested = false;
      if (id) void uploadReplay(id);
      if (stopped) {
        if (relay) await settleRelay(relay, id, { result: 'quit' });
        phase.value = 'finished';
        return;
      }
      if (isReplay && outcome.exitCode !== 0) throw keyError('replay_failed');
      if (!KNOWN_EXITS.has(outcome.exitCode)) throw keyError('engine_failed');
      if (selection) {
        campaignReport.value = outcome.report ?? null;
        const scenario = selection.campaign.missions[selection.mission]?.scenario;
        if (outcome.report?.result === 'won' && scenario) markWon(selection.campaign.id, scenario);
      }
      status.value = outcome.exitCode === 0 ? 'spawn:finished' : `exit ${outcome.exitCode}`;
      if (relay) await settleRelay(relay, id, outcome.report ?? { result: 'quit' });
      phase.value = 'finished';
    } catch (failure) {
      stopRequested = false;
      if (relay && id && (await stillActive(id))) {
        console.warn('engine ended while the service holds the game', id, failure);
        writeItem('local', ENGINE_GONE_KEY, id);
        phase.value = 'finished';
        return;
      }
      error.value = PLAIN_KEY.test(messageOf(failure)) ? messageOf(failure) : 'launch_failed';
      phase.value = 'error';
      if (relay) await (await relayCode()).postFinish(relay);
      else if (id) await session.rpc('game.cancel', { game_id: id }).catch(logFailure('cancelling the game on the service'));
    } finally {
      stopKeepAlive?.();
      handle = null;
    }
  }

  function launch(id: string): Promise<void> {
    return common(id, null, false, async () => {
      const record = await withRetry(() => session.rpc<SpawnRecord>('game.spawn', { game_id: id, offline: true }));
      return { kind: 'spawn', record, scenario: record.scenario };
    });
  }

  function launchSpawn(id: string, record: SpawnRecord): Promise<void> {
    return common(id, null, false, async () => ({ kind: 'spawn', record, scenario: record.scenario }));
  }

  function launchCampaign(selection: CampaignSelection): Promise<void> {
    return common('', selection, false, async () => {
      const scenario = selection.campaign.missions[selection.mission]?.scenario ?? '';
      const { campaignSpawn } = await relayCode();
      return { kind: 'spawn', record: { spawn_ini: campaignSpawn(selection), scenario }, scenario, campaign: true };
    });
  }

  function launchMenu(): Promise<void> {
    return common('', null, false, async () => ({ kind: 'menu' }));
  }

  function launchReplay(digest: string, data: Uint8Array): Promise<void> {
    return common('', null, true, async () => {
      if (!(await ensureMap(digest))) throw keyError('map_missing');
      return { kind: 'replay', digest, data };
    });
  }

  const kind = computed<GameKind>(() => {
    if (campaign.value) return 'campaign';
    if (menu.value) return 'lan';
    if (replay.value) return 'replay';
    return gameId.value ? 'room' : '';
  });

  function stop(): void {
    if (!handle) return;
    stopRequested = true;
    handle.abort();
  }

  function reset(): void {
    // A late reset (the desktop's, after the last game) must not clear a game under way.
    if (phase.value === 'running' || phase.value === 'spawning') return;
    phase.value = 'idle';
    status.value = '';
    error.value = '';
    errorDetail.value = '';
    gameId.value = '';
    campaign.value = null;
    menu.value = false;
    replay.value = false;
    offline.value = false;
  }

  return {
    resources,
    loading,
    build,
    initialized,
    phase,
    status,
    error,
    errorDetail,
    gameId,
    campaign,
    campaignReport,
    menu,
    replay,
    offline,
    progress,
    files,
    kind,
    refreshFiles,
    identify,
    init,
    retryInit,
    refreshResources,
    configure,
    ensureMap,
    uploadMap,
    uploadReplay,
    readDroppedMap,
    engineEnded,
    launch,
    launchSpawn,
    launchCampaign,
    launchMenu,
    launchReplay,
    stop,
    reset,
  };
});
