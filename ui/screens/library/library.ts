// The map library's state: scope, sort, tag and search, paged loads that drop late answers, and
// uploads from the button or from files dropped on the window.
import { reactive, ref, shallowRef, watch } from 'vue';
import { t } from '../../services/catalogue';
import { failureKey } from '../../app/actions';
import { asMapRecord, type MapRecord } from '../create/mapRecord';

export const SCOPES = ['all', 'official', 'player', 'mine'] as const;
export const SORTS = ['plays', 'newest', 'name', 'players'] as const;
export const LIBRARY_PAGE = 24;
export const SEARCH_DELAY_MS = 300;

export type Scope = (typeof SCOPES)[number];
export type Sort = (typeof SORTS)[number];

export interface LibraryMap extends MapRecord {
  mine?: boolean;
  uploader?: string;
  uploader_id?: string;
  created_at?: string;
  plays?: number;
  unique_players?: number;
  last_played_at?: string;
}

/** One dropped file on its way up. */
export interface DropItem {
  name: string;
  progress: number;
  error: string;
  done: boolean;
}

export interface LibrarySource {
  rpc: (payload: { scope: string; search: string; mode: string; sort: string; offset: number; limit: number }) => Promise<{
    maps?: unknown[];
    total?: number;
  }>;
  readDropped: (path: string) => Promise<Blob>;
  upload: (file: Blob, progress: (f: number) => void) => Promise<Record<string, unknown>>;
  toast: (text: string, kind: 'success' | 'error') => void;
}

/** "official", "public" or "private". */
export function publication(map: Pick<MapRecord, 'official' | 'public'>): 'official' | 'public' | 'private' {
  return map.official ? 'official' : map.public ? 'public' : 'private';
}

/** The last component of a dropped path, after the last "/" or "\". */
export function fileNameOf(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

function asLibraryMap(value: unknown): LibraryMap | null {
  const map = asMapRecord(value);
  return map ? (map as LibraryMap) : null;
}

export function useLibrary(source: LibrarySource) {
  const scope = ref<Scope>('all');
  const sort = ref<Sort>('plays');
  const search = ref('');
  const tag = ref('');
  const maps = shallowRef<LibraryMap[]>([]);
  const total = ref(0);
  const loading = ref(false);
  const failed = ref(false);
  const detail = shallowRef<LibraryMap | null>(null);
  const drops = ref<DropItem[]>([]);
  const dropping = ref(false);
  let waiting = '';
  let counter = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Set while the page itself changes the filters, so the watchers leave the loading to it.
  let quiet = false;

  async function load(more = false): Promise<void> {
    const mine = ++counter;
    loading.value = true;
    failed.value = false;
    try {
      const answer = await source.rpc({
        scope: scope.value === 'all' ? '' : scope.value,
        search: search.value.trim(),
        mode: tag.value,
        sort: sort.value,
        offset: more ? maps.value.length : 0,
        limit: LIBRARY_PAGE,
      });
      if (mine !== counter) return;
      const got = (Array.isArray(answer.maps) ? answer.maps : []).map(asLibraryMap).filter((m): m is LibraryMap => m !== null);
      maps.value = more ? [...maps.value, ...got] : got;
      total.value = typeof answer.total === 'number' ? answer.total : maps.value.length;
      const fresh = waiting ? got.find((m) => m.sha256 === waiting) : undefined;
      if (fresh) {
        waiting = '';
        detail.value = fresh;
      }
    } catch (failure) {
      if (mine !== counter) return;
      failed.value = true;
      source.toast(t(`errors.${await failureKey(failure)}`), 'error');
    } finally {
      if (mine === counter) loading.value = false;
    }
  }

  watch([scope, sort, tag], () => {
    if (!quiet) void load();
  }, { flush: 'sync' });
  watch(search, () => {
    if (quiet) return;
    clearTimeout(timer);
    timer = setTimeout(() => void load(), SEARCH_DELAY_MS);
  }, { flush: 'sync' });

  /** A map the service took: show it among the user's own, newest first, and open it. */
  function uploaded(answer: Record<string, unknown>): void {
    const map = asLibraryMap(answer.map) ?? asLibraryMap(answer);
    source.toast(t('library.uploadDone', { name: map?.name ?? '' }), 'success');
    if (map) waiting = map.sha256;
    clearTimeout(timer);
    quiet = true;
    scope.value = 'mine';
    sort.value = 'newest';
    search.value = '';
    quiet = false;
    void load();
  }

  /** Dropped files, one after the other; a bad one names itself and the next still goes. */
  async function dropped(paths: readonly string[]): Promise<void> {
    if (!paths.length) return;
    const items = paths.map((p) => reactive<DropItem>({ name: fileNameOf(p), progress: 0, error: '', done: false }));
    drops.value = [...drops.value.filter((d) => !d.done || d.error), ...items];
    dropping.value = true;
    try {
      for (const [i, path] of paths.entries()) {
        const item = items[i]!;
        try {
          const blob = await source.readDropped(path);
          const answer = await source.upload(blob, (f) => (item.progress = f));
          item.progress = 1;
          uploaded(answer);
        } catch (failure) {
          item.error = t(`errors.${await failureKey(failure)}`);
          source.toast(t('desk.library.droppedFailed', { name: item.name, why: item.error }), 'error');
        } finally {
          item.done = true;
        }
      }
    } finally {
      dropping.value = false;
    }
  }

  function stop(): void {
    clearTimeout(timer);
    counter++;
  }

  return { scope, sort, search, tag, maps, total, loading, failed, detail, drops, dropping, load, uploaded, dropped, stop };
}
