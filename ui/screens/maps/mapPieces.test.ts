import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { flushPromises, mount } from '@vue/test-utils';
import MapThumb from './MapThumb.vue';
import RoomMapPreview from './RoomMapPreview.vue';
import { fakeAdapter } from '../../game/fake-adapter';
import { setEngineAdapter } from '../../game/adapter';
import { setLocale } from '../../services/catalogue';
import { useNodeStore } from '../../services/session';
import { theaterTint } from './thumb';
import { mapBytes } from './testMaps';

const SHA_A = 'a'.repeat(64);
const SHA_B = 'b'.repeat(64);

beforeEach(() => {
  setLocale('en');
  setActivePinia(createPinia());
});

afterEach(() => setEngineAdapter(null));

describe('map thumbnail', () => {
  it('loads the service picture lazily without credentials, falls back on error, retries for a new map', async () => {
    const w = mount(MapThumb, { props: { sha: SHA_A, theater: 'DESERT', alt: 'Dunes' } });
    const img = () => w.get('img');
    expect(img().attributes('src')).toBe(`${useNodeStore().baseUrl}/kest/maps/thumb?sha256=${SHA_A}&cors=1`);
    expect(img().attributes('loading')).toBe('lazy');
    expect(img().attributes('crossorigin')).toBe('anonymous');
    expect(img().attributes('alt')).toBe('Dunes');

    await img().trigger('error');
    expect(img().attributes('src')).toMatch(/img\/map-snow\.svg$/);
    expect(img().attributes('style')).toContain('sepia(0.85)');

    await w.setProps({ sha: SHA_B });
    expect(img().attributes('src')).toContain(`sha256=${SHA_B}`);
  });

  it.each([
    { name: 'no digest', sha: undefined },
    { name: 'an upper-case digest', sha: 'A'.repeat(64) },
    { name: 'a digest with a query planted in it', sha: `${'a'.repeat(60)}&x=1` },
  ])('shows the placeholder for $name, never asking the service', ({ sha }) => {
    const w = mount(MapThumb, { props: { sha, theater: 'lunar' } });
    expect(w.get('img').attributes('src')).toMatch(/img\/map-snow\.svg$/);
  });

  it.each([
    ['DESERT', 'sepia(0.85) saturate(1.8) hue-rotate(-12deg) brightness(0.95)'],
    ['Temperate', 'sepia(0.5) saturate(2.2) hue-rotate(55deg) brightness(0.85)'],
    ['urban', 'grayscale(0.85) brightness(0.85)'],
    ['NewUrban', 'grayscale(0.85) brightness(0.85)'],
    ['LUNAR', 'grayscale(1) brightness(0.7) contrast(1.2)'],
    ['SNOW', 'none'],
    ['', 'none'],
  ])('theater %j tints the placeholder with %s', (theater, filter) => {
    expect(theaterTint(theater)).toBe(filter);
  });
});

describe('start-position preview', () => {
  function setup() {
    const fake = fakeAdapter();
    setEngineAdapter(fake.adapter);
    // 10 × 10, three starts; the second map has two.
    fake.maps.set(SHA_A, mapBytes({ waypoints: { 0: 5010, 1: 6012, 2: 5008 } }));
    fake.maps.set(SHA_B, mapBytes({ preview: '0,0,30,10', waypoints: { 0: 5010, 1: 6012 } }));
    return fake;
  }

  const markers = (w: ReturnType<typeof mount>) => w.findAll('[data-start]');

  it('numbers the starts read from the installed file, titled "Start n", at the layout aspect', async () => {
    setup();
    const w = mount(RoomMapPreview, { props: { map: { sha256: SHA_A, name: 'M' }, installed: true } });
    await flushPromises();
    expect(markers(w).map((m) => m.text())).toEqual(['1', '2', '3']);
    expect(markers(w).map((m) => m.attributes('title'))).toEqual(['Start 1', 'Start 2', 'Start 3']);
    expect(markers(w)[0]!.attributes('style')).toContain('left: 83.3');
    expect(w.get('.map-preview').attributes('style')).toContain('aspect-ratio: 2');

    await w.setProps({ map: { sha256: SHA_B, name: 'Wide' } });
    await flushPromises();
    expect(markers(w)).toHaveLength(2);
    expect(w.get('.map-preview').attributes('style')).toContain('aspect-ratio: 3');
  });

  it('shows no markers for a map not installed, a missing file, or a read failure', async () => {
    const fake = setup();
    const w = mount(RoomMapPreview, { props: { map: { sha256: SHA_A }, installed: false } });
    await flushPromises();
    expect(markers(w)).toHaveLength(0);
    expect(fake.adapter.readMap).not.toHaveBeenCalled();

    await w.setProps({ map: { sha256: 'c'.repeat(64) }, installed: true });
    await flushPromises();
    expect(markers(w)).toHaveLength(0);

    fake.adapter.readMap = async () => Promise.reject(new Error('io'));
    await w.setProps({ map: { sha256: SHA_A } });
    await flushPromises();
    expect(markers(w)).toHaveLength(0);
    expect(w.get('.map-preview').attributes('style')).toContain('aspect-ratio: 2');
    expect(w.find('img').exists()).toBe(true);
  });

  it('drops a file that arrives after the room moved on to another map', async () => {
    const fake = setup();
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const read = fake.adapter.readMap;
    fake.adapter.readMap = async (sha) => {
      if (sha === SHA_A) await slow;
      return read(sha);
    };
    const w = mount(RoomMapPreview, { props: { map: { sha256: SHA_A }, installed: true } });
    await w.setProps({ map: { sha256: SHA_B } });
    await flushPromises();
    release();
    await flushPromises();
    expect(markers(w)).toHaveLength(2);
  });
});
