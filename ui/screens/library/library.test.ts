// The map library's loads, filters, uploads and drops, over a scripted service.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory } from 'vue-router';
import { setLocale, t } from '../../services/catalogue';
import { keyError } from '../../services/errors';
import { useSessionStore } from '../../services/session';
import { useGameStore } from '../../game/game';
import { createAppRouter } from '../router';
import { useToastStore } from '../../app/toast';
import MapLibraryView from './MapLibraryView.vue';
import { fileNameOf, useLibrary, type LibraryMap, type LibrarySource } from './library';

const sha = (n: number) => n.toString(16).padStart(2, '0').repeat(32);
const map = (n: number, over: Partial<LibraryMap> = {}): LibraryMap => ({ sha256: sha(n), name: `Map ${n}`, players: 4, ...over });

type Payload = Parameters<LibrarySource['rpc']>[0];

function scripted(answer: (p: Payload) => { maps: LibraryMap[]; total: number } | Error = () => ({ maps: [], total: 0 })) {
  const asked: Payload[] = [];
  const toasts: [string, string][] = [];
  const uploads: string[] = [];
  const source: LibrarySource = {
    rpc: async (p) => {
      asked.push(p);
      const a = answer(p);
      if (a instanceof Error) throw a;
      return a;
    },
    readDropped: async (path) => {
      if (path.endsWith('.ini')) throw keyError('invalid_map');
      return new Blob([path]);
    },
    upload: async (blob, progress) => {
      const text = await blob.text();
      if (text.includes('broken')) throw keyError('invalid_map');
      progress(0.5);
      uploads.push(text);
      return { status: 'ready', map: map(uploads.length + 100, { name: fileNameOf(text) }) };
    },
    toast: (text, kind) => void toasts.push([text, kind]),
  };
  return { source, asked, toasts, uploads };
}

beforeEach(() => {
  setLocale('en');
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('map library loads', () => {
  it('loads once 300 ms after the last key, and at once on a sort, scope or tag change', async () => {
    const { source, asked } = scripted();
    const lib = useLibrary(source);
    for (const text of ['r', 'ri', 'rin', ' 环形 ']) {
      lib.search.value = text;
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(asked).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(asked.map((p) => p.search)).toEqual(['环形']);
    lib.sort.value = 'name';
    lib.scope.value = 'official';
    lib.tag.value = 'teamgame';
    expect(asked.slice(1)).toEqual([
      { scope: '', search: '环形', mode: '', sort: 'name', offset: 0, limit: 24 },
      { scope: 'official', search: '环形', mode: '', sort: 'name', offset: 0, limit: 24 },
      { scope: 'official', search: '环形', mode: 'teamgame', sort: 'name', offset: 0, limit: 24 },
    ]);
  });

  it('asks for offset 24 with 24 of 30 loaded, and appends', async () => {
    const { source, asked } = scripted((p) => ({ maps: Array.from({ length: p.offset ? 6 : 24 }, (_, i) => map(p.offset + i)), total: 30 }));
    const lib = useLibrary(source);
    await lib.load();
    await lib.load(true);
    expect(asked.map((p) => p.offset)).toEqual([0, 24]);
    expect([lib.maps.value.length, lib.total.value]).toEqual([30, 30]);
  });

  it('never lets a late answer of an earlier load replace a newer one, nor its failure show', async () => {
    const answers: ((v: { maps: LibraryMap[]; total: number } | Error) => void)[] = [];
    const toasts: string[] = [];
    const lib = useLibrary({
      rpc: () =>
        new Promise((resolve, reject) => answers.push((v) => (v instanceof Error ? reject(v) : resolve(v)))),
      readDropped: async () => new Blob([]),
      upload: async () => ({}),
      toast: (text) => void toasts.push(text),
    });
    const first = lib.load();
    const second = lib.load();
    const third = lib.load();
    answers[2]!({ maps: [map(3)], total: 1 });
    await third;
    answers[0]!({ maps: [map(1), map(2)], total: 2 });
    answers[1]!(new Error('network_error'));
    await Promise.all([first, second]);
    expect(lib.maps.value.map((m) => m.name)).toEqual(['Map 3']);
    expect([lib.failed.value, lib.loading.value, toasts]).toEqual([false, false, []]);
  });

  it('keeps what was listed when a load fails and shows the error', async () => {
    let fail = false;
    const { source, toasts } = scripted(() => (fail ? new Error('service_unavailable') : { maps: [map(1)], total: 1 }));
    const lib = useLibrary(source);
    await lib.load();
    fail = true;
    await lib.load();
    expect([lib.maps.value.length, lib.failed.value]).toEqual([1, true]);
    expect(toasts).toEqual([[t('errors.service_unavailable'), 'error']]);
  });
});

describe('uploads and drops', () => {
  it('after an upload shows My maps newest first with no search, and opens the new map once listed', async () => {
    const fresh = map(9, { name: 'Fresh' });
    const { source, asked, toasts } = scripted((p) => ({ maps: p.scope === 'mine' ? [map(1), fresh] : [map(1)], total: 2 }));
    const lib = useLibrary(source);
    lib.search.value = 'old';
    lib.uploaded({ status: 'ready', map: fresh });
    await flushPromises();
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toEqual([{ scope: 'mine', search: '', mode: '', sort: 'newest', offset: 0, limit: 24 }]);
    expect(lib.detail.value?.sha256).toBe(fresh.sha256);
    expect(toasts).toEqual([[t('library.uploadDone', { name: 'Fresh' }), 'success']]);
  });

  it.each([
    // paths dropped, uploaded in order, failures named
    [['/a/one.map', '/b/two.ini', 'C:\\maps\\three.yrm'], ['/a/one.map', 'C:\\maps\\three.yrm'], ['two.ini']],
    [['/a/one.map', '/b/broken.map', '/c/three.MPR'], ['/a/one.map', '/c/three.MPR'], ['broken.map']],
    [['/only.map'], ['/only.map'], []],
  ])('dropping %j uploads %j and names %j', async (paths, uploadedPaths, failedNames) => {
    const { source, uploads, toasts } = scripted();
    const lib = useLibrary(source);
    const run = lib.dropped(paths);
    expect(lib.dropping.value).toBe(true);
    await run;
    expect(lib.dropping.value).toBe(false);
    expect(uploads).toEqual(uploadedPaths);
    const errors = toasts.filter(([, kind]) => kind === 'error').map(([text]) => text);
    expect(errors).toEqual(failedNames.map((name) => t('desk.library.droppedFailed', { name, why: t('errors.invalid_map') })));
    expect(lib.drops.value.map((d) => [d.name, d.done, d.error !== '', d.error ? d.progress : 1])).toEqual(
      paths.map((p) => {
        const name = fileNameOf(p);
        const bad = failedNames.includes(name);
        return [name, true, bad, bad ? 0 : 1];
      }),
    );
  });

  it.each([
    ['/home/a/maps/x.map', 'x.map'],
    ['C:\\Users\\a\\x y.yrm', 'x y.yrm'],
    ['D:/mixed\\dir/z.mpr', 'z.mpr'],
    ['bare.map', 'bare.map'],
  ])('names %s as %s', (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe('map library screen', () => {
  let session: ReturnType<typeof useSessionStore>;

  beforeEach(() => {
    vi.useRealTimers();
    setActivePinia(createPinia());
    session = useSessionStore();
    session.restore = (async () => true) as typeof session.restore;
    session.session = { user_id: 'me', username: 'Me', token: 't' } as unknown as typeof session.session;
  });

  afterEach(() => {
    session.dispose();
    document.body.innerHTML = '';
  });

  async function open(maps: LibraryMap[], total = maps.length) {
    session.rpc = (async () => ({ maps, total })) as unknown as typeof session.rpc;
    const router = createAppRouter(createMemoryHistory());
    await router.push('/maps');
    await router.isReady();
    const w = mount(MapLibraryView, { global: { plugins: [router] }, attachTo: document.body });
    await flushPromises();
    return w;
  }

  it('shows cards with uploader, plays and size, tags in tag order and publication badges', async () => {
    const w = await open(
      [
        map(1, { official: true, game_modes: ['teamgame', 'standard'], plays: 12345, width: 120, height: 80 }),
        map(2, { uploader: 'Ann', mine: true, public: false, game_modes: [] }),
        map(3, { uploader: '', public: true }),
      ],
      30,
    );
    const cards = w.findAll('.map-card');
    expect(cards.map((c) => c.find('.map-card__badge').exists() && c.find('.map-card__badge').text())).toEqual([
      t('library.official'),
      t('library.private'),
      false,
    ]);
    expect(cards[0]!.findAll('.map-card__line').map((l) => l.text().replace(/\s+/g, ' '))).toEqual([
      `${t('library.official')} · ${t('maps.players', { n: 4 })}`,
      `${t('library.playsShort', { n: '12,345' })} · 120 × 80`,
    ]);
    expect(cards.map((c) => c.find('.map-card__tags').text())).toEqual([
      `${t('mapTags.standard')} · ${t('mapTags.teamgame')}`,
      t('mapTags.standard'),
      t('mapTags.standard'),
    ]);
    expect(cards[2]!.find('.map-card__line').text()).toContain(t('library.unknownUploader'));
    expect(w.text()).toContain(t('library.total', { n: 30 }));
    expect(w.findAll('button').some((b) => b.text() === t('library.more'))).toBe(true);
    w.unmount();
  });

  it('counts one map and one play in the singular, more in the plural', async () => {
    for (const [plays, total, line, count] of [
      [1, 1, '1 play', '1 map'],
      [2, 1234, '2 plays', '1,234 maps'],
    ] as const) {
      const w = await open([map(1, { plays })], total);
      expect(w.find('.map-card__line + .map-card__line').text()).toBe(line);
      expect(w.find('.toolbar__total').text()).toBe(count);
      w.unmount();
    }
  });

  it('opens the details and from them the create-room dialog with that map', async () => {
    const w = await open([
      map(1, { uploader: 'Ann', uploader_id: 'u-ann', mine: true, public: true, game_modes: ['teamgame', 'standard'], plays: 3, unique_players: 2, width: 50, height: 40, theater: 'desert' }),
    ]);
    await w.find('.map-card').trigger('click');
    await flushPromises();
    const dialog = document.querySelector('[role=dialog]')!;
    expect(dialog.querySelector('h2')?.textContent?.trim()).toBe('Map 1');
    const facts = Object.fromEntries(
      [...dialog.querySelectorAll('dt')].map((dt) => [dt.textContent?.trim(), dt.nextElementSibling?.textContent?.trim()]),
    );
    expect(facts).toMatchObject({
      [t('library.uploader')]: 'Ann',
      [t('library.lastPlayed')]: t('library.never'),
      [t('library.tag')]: `${t('mapTags.standard')}, ${t('mapTags.teamgame')}`,
      [t('maps.size')]: '50 × 40',
      [t('maps.terrain')]: t('theaters.DESERT'),
      [t('library.scopes.mine')]: t('library.public'),
    });
    expect(dialog.querySelector('a[href="/stats/u-ann"]')).not.toBeNull();
    const create = [...dialog.querySelectorAll('button')].find((b) => b.textContent?.trim() === t('library.createRoom'))!;
    create.click();
    await flushPromises();
    const dialogs = [...document.querySelectorAll('[role=dialog]')];
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0]!.querySelector('h2')?.textContent?.trim()).toBe(t('create.title'));
    expect(dialogs[0]!.textContent).toContain('Map 1');
    w.unmount();
  });

  it('uploads a dropped file through the game session and names a refused one', async () => {
    let drop: ((e: { type: string; paths: string[] }) => void) | null = null;
    window.kestrelHost = {
      invoke: async () => null,
      listen: async (_event: string, handler: (payload: unknown) => void) => {
        drop = handler as typeof drop;
        return () => undefined;
      },
    };
    const w = await open([]);
    const game = useGameStore();
    const read: string[] = [];
    game.readDroppedMap = (async (path: string) => {
      read.push(path);
      if (path.endsWith('.ini')) throw keyError('invalid_map');
      return new Blob(['x']);
    }) as typeof game.readDroppedMap;
    game.uploadMap = (async () => ({ status: 'ready', map: map(7) })) as typeof game.uploadMap;
    drop!({ type: 'enter', paths: [] });
    await flushPromises();
    expect(w.find('.drop-zone').text()).toContain(t('desk.library.dropping'));
    drop!({ type: 'drop', paths: ['/x/bad.ini', '/x/good.map'] });
    await flushPromises();
    expect(read).toEqual(['/x/bad.ini', '/x/good.map']);
    expect(w.findAll('.drop-item').map((i) => i.text())).toEqual([`bad.ini${t('errors.invalid_map')}`, 'good.map']);
    expect(useToastStore().toasts.map((x) => x.text)).toContain(
      t('desk.library.droppedFailed', { name: 'bad.ini', why: t('errors.invalid_map') }),
    );
    w.unmount();
    delete window.kestrelHost;
  });
});
