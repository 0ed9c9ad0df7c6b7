// Locale choice, look-up, fallbacks and placeholders of the catalogue module.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { computed } from 'vue';

type Catalogue = typeof import('./index');

// Each load is a fresh page: the initial locale is worked out again from storage and platform.
async function load(): Promise<Catalogue> {
  vi.resetModules();
  const catalogue = await import('./index');
  await catalogue.loadLocales('zh-CN', 'en');
  return catalogue;
}

function stubLanguage(language: string): void {
  vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(language);
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.lang = '';
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.doUnmock('./zh-CN.json');
  vi.doUnmock('./en.json');
});

describe('initial locale', () => {
  it.each([
    // stored, platform language, expected
    ['en', 'zh-CN', 'en'],
    ['zh-CN', 'en-US', 'zh-CN'],
    [null, 'zh-CN', 'zh-CN'],
    [null, 'zh-TW', 'zh-CN'],
    [null, 'zh', 'zh-CN'],
    [null, 'en-GB', 'en'],
    [null, 'ja-JP', 'en'],
    [null, '', 'en'],
    ['fr', 'zh-HK', 'zh-CN'],
    ['fr', 'de-DE', 'en'],
    ['zh', 'en-US', 'en'],
    ['EN', 'zh-CN', 'zh-CN'],
  ])('stored %s, platform %s → %s', async (stored, language, expected) => {
    if (stored !== null) localStorage.setItem('kest.locale', stored);
    stubLanguage(language);
    const { locale } = await load();
    expect(locale.value).toBe(expected);
    expect(document.documentElement.lang).toBe(expected);
  });

  it('unreadable storage counts as no stored choice', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    stubLanguage('zh-SG');
    const { locale } = await load();
    expect(locale.value).toBe('zh-CN');
  });
});

describe('setLocale', () => {
  it('makes the code current, marks the page and survives a restart', async () => {
    stubLanguage('zh-CN');
    const first = await load();
    expect(first.locale.value).toBe('zh-CN');
    first.setLocale('en');
    expect(first.locale.value).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(localStorage.getItem('kest.locale')).toBe('en');

    const second = await load();
    expect(second.locale.value).toBe('en');
    expect(second.t('common.cancel')).toBe('Cancel');
  });

  it('ignores a storage that refuses to write', async () => {
    stubLanguage('en-US');
    const { setLocale, locale, t } = await load();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(() => setLocale('zh-CN')).not.toThrow();
    expect(locale.value).toBe('zh-CN');
    expect(t('common.cancel')).toBe('取消');
  });

  it('leaves everything as it was for an unknown code', async () => {
    stubLanguage('en-US');
    const { setLocale, locale } = await load();
    setLocale('fr');
    expect(locale.value).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(localStorage.getItem('kest.locale')).toBeNull();
  });

  it('re-renders translated texts at once', async () => {
    stubLanguage('zh-CN');
    const { setLocale, t } = await load();
    const title = computed(() => t('notFound.title'));
    expect(title.value).toBe('页面不存在');
    setLocale('en');
    expect(title.value).toBe('Page not found');
  });

  it('lists the locales for the language menu, Chinese first', async () => {
    const { LOCALES } = await load();
    expect(LOCALES).toEqual([
      { code: 'zh-CN', label: '简体中文' },
      { code: 'en', label: 'English' },
    ]);
  });
});

describe('look-up with partial catalogues', () => {
  // English lags behind Chinese here, as a half-translated catalogue would.
  async function loadPartial(englishGeneric = true): Promise<Catalogue> {
    vi.doMock('./zh-CN.json', () => ({
      default: {
        common: { cancel: '取消', onlyZh: '只有中文' },
        errors: { request_failed: '请求失败', only_zh: '仅中文错误' },
        room: { seatCount: '玩家 {n}/{max}' },
      },
    }));
    vi.doMock('./en.json', () => ({
      default: {
        common: { cancel: 'Cancel' },
        errors: englishGeneric ? { request_failed: 'Request failed' } : {},
        room: { seatCount: 'Players {n}/{max}' },
      },
    }));
    localStorage.setItem('kest.locale', 'en');
    return load();
  }

  it.each([
    ['common.cancel', 'Cancel'],
    ['common.onlyZh', '只有中文'],
    ['errors.only_zh', '仅中文错误'],
    ['errors.never_heard_of', 'Request failed'],
    ['errors.', 'Request failed'],
    ['common.never_heard_of', 'common.never_heard_of'],
    ['nowhere', 'nowhere'],
    ['errorsX.thing', 'errorsX.thing'],
    ['common', 'common'],
    ['common.cancel.more', 'common.cancel.more'],
    ['errors.constructor', 'Request failed'],
    ['toString', 'toString'],
  ])('%s in English reads %s', async (key, expected) => {
    const { t } = await loadPartial();
    expect(t(key)).toBe(expected);
  });

  it("an unknown error key takes the current locale's generic text, else the fallback's", async () => {
    const withGeneric = await loadPartial(true);
    withGeneric.setLocale('zh-CN');
    expect(withGeneric.t('errors.nope')).toBe('请求失败');
    const withoutGeneric = await loadPartial(false);
    expect(withoutGeneric.t('errors.nope')).toBe('请求失败');
  });

  it('fills placeholders of a fallback and a generic text as well', async () => {
    const { t } = await loadPartial();
    expect(t('room.seatCount', { n: 2, max: 8 })).toBe('Players 2/8');
    expect(t('errors.nope', { n: 1 })).toBe('Request failed');
  });

  it('hasKey looks in the current locale and the fallback only', async () => {
    const { hasKey, setLocale } = await loadPartial();
    expect(hasKey('common.cancel')).toBe(true);
    expect(hasKey('errors.only_zh')).toBe(true);
    expect(hasKey('errors.never_heard_of')).toBe(false);
    expect(hasKey('common')).toBe(false);
    expect(hasKey('constructor')).toBe(false);
    setLocale('zh-CN');
    expect(hasKey('common.onlyZh')).toBe(true);
  });

  it('logs nothing for missing keys or fallbacks', async () => {
    const warn = vi.spyOn(console, 'warn');
    const error = vi.spyOn(console, 'error');
    const { t } = await loadPartial();
    t('common.onlyZh');
    t('errors.missing');
    t('missing.key');
    expect(warn).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });
});

describe('placeholders', () => {
  let t: Catalogue['t'];
  beforeEach(async () => {
    localStorage.setItem('kest.locale', 'en');
    ({ t } = await load());
  });

  it.each([
    ['room.seatCount', { n: 3, max: 8 }, 'Players 3/8'],
    ['room.meta', { map: 'Dune', mode: 'Battle', host: 'ana' }, 'Map: Dune · Mode: Battle · Host: ana'],
    ['room.slotCount', { open: 0, closed: 2 }, '0 open · 2 closed'],
    ['desk.status.version', { v: '1.2.3' }, 'Version 1.2.3'],
    // special replacement patterns and braces in a value are taken literally
    ['room.newHost', { name: '$&{name}$1' }, '$&{name}$1 is the new host'],
    // a missing value leaves its placeholder visible; extra values are ignored
    ['room.seatCount', { n: 3, extra: 'x' }, 'Players 3/{max}'],
  ])('%s with %j', (key, values, expected) => {
    expect(t(key, values)).toBe(expected);
  });

  it('leaves braces alone when no values are given', () => {
    expect(t('room.seatCount')).toBe('Players {n}/{max}');
  });

  it('reads list texts by index', () => {
    expect(t('speeds.0')).toBe('Extreme');
    expect(t('speeds.6')).toBe('Slowest');
    expect(t('speeds.7')).toBe('speeds.7');
    expect(t('speeds')).toBe('speeds');
    expect(t('speeds.length')).toBe('speeds.length');
  });
});

describe('counted texts and lists', () => {
  it.each([
    // locale, key, values, expected
    ['en', 'library.total', { n: 1 }, '1 map'],
    ['en', 'library.total', { n: 0 }, '0 maps'],
    ['en', 'library.total', { n: 2 }, '2 maps'],
    // a formatted count is told by `count`
    ['en', 'library.total', { n: '1', count: 1 }, '1 map'],
    ['en', 'library.total', { n: '12,345', count: 12345 }, '12,345 maps'],
    // without a number the plural form stands
    ['en', 'library.total', { n: '1' }, '1 maps'],
    ['en', 'library.playsShort', { n: 1 }, '1 play'],
    ['en', 'library.playsShort', { n: 7 }, '7 plays'],
    ['zh-CN', 'library.total', { n: 1 }, '共 1 张地图'],
    ['zh-CN', 'library.playsShort', { n: 2 }, '2 次游玩'],
  ])('%s %s with %j reads %s', async (code, key, values, expected) => {
    localStorage.setItem('kest.locale', code);
    const { t } = await load();
    expect(t(key, values)).toBe(expected);
  });

  it('a counted text without values reads in its plural form, never with the separator', async () => {
    localStorage.setItem('kest.locale', 'en');
    const { t } = await load();
    expect(t('library.total')).toBe('{n} maps');
  });

  it('joins names with "、" in Chinese and ", " in English, following the locale', async () => {
    localStorage.setItem('kest.locale', 'zh-CN');
    const { joinNames, setLocale } = await load();
    const names = computed(() => joinNames(['Ann', 'Bob', '小明']));
    expect(names.value).toBe('Ann、Bob、小明');
    setLocale('en');
    expect(names.value).toBe('Ann, Bob, 小明');
    expect(joinNames([])).toBe('');
    expect(joinNames(['Ann'])).toBe('Ann');
  });
});

describe('desktop catalogue', () => {
  it('the desk group is there from the start; the merge rewords the main texts', async () => {
    localStorage.setItem('kest.locale', 'en');
    const { t, setLocale, mergeDesktopMessages } = await load();
    const errorText = computed(() => t('errors.engine_failed'));
    expect(t('desk.tray.quit')).toBe('Quit');
    expect(errorText.value).toBe('The game engine stopped with an error; this game was cancelled');
    expect(t('game.pickExecutable')).toBe('Choose executable');

    mergeDesktopMessages();
    expect(errorText.value).toBe('The game stopped unexpectedly');
    expect(t('game.pickExecutable')).toBe('Choose engine');
    expect(t('settings.alertsHint')).toBe(
      'Alerts for a found match, a game starting or an invite, even with the window in the background.',
    );
    expect(t('errors.invalid_map')).toBe('Invalid map');
    expect(t('desk.tray.quit')).toBe('Quit');
    setLocale('zh-CN');
    expect(t('game.pickExecutable')).toBe('选择引擎');
    expect(t('desk.close.tray')).toBe('收到托盘');
  });
});
