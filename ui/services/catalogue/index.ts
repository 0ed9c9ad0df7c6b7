// The message catalogue: every text the page shows, in Simplified Chinese and English.
// Chinese is the fallback locale; the English catalogue may lag behind it.
// Each locale's texts are a chunk of their own, loaded when that locale is first needed, so the
// page's first script carries no catalogue.
import { computed, ref, shallowRef, type ComputedRef } from 'vue';
import { logFailure } from '../../app/failures';
import { readItem, writeItem } from '../storage';

export type Locale = 'zh-CN' | 'en';

/** A catalogue tree: groups of texts; a list leaf is addressed by index ("speeds.3"). */
export interface Messages {
  [name: string]: string | readonly string[] | Messages;
}

/** Values for the named placeholders of a text, e.g. { n: 3 } for "{n}". */
export type MessageValues = Readonly<Record<string, string | number>>;

/** In the order the language menu lists them. */
export const LOCALES: readonly { readonly code: Locale; readonly label: string }[] = [
  { code: 'zh-CN', label: '简体中文' },
  { code: 'en', label: 'English' },
];

const FALLBACK_LOCALE: Locale = 'zh-CN';
const LOCALE_STORAGE_KEY = 'kest.locale';

const ERROR_PREFIX = 'errors.';
const GENERIC_ERROR = 'errors.request_failed';

// Texts the desktop shell words its own way, laid over the others once the shell asks for them.
const DESKTOP_GROUP = 'onDesktop';

const LOADERS: Record<Locale, () => Promise<Messages>> = {
  'zh-CN': async () => (await import('./zh-CN.json')).default,
  en: async () => (await import('./en.json')).default,
};

const loaded: Partial<Record<Locale, Messages>> = {};
const loading: Partial<Record<Locale, Promise<void>>> = {};
let desktopMerged = false;

function isLocale(code: unknown): code is Locale {
  return LOCALES.some((l) => l.code === code);
}

function isGroup(node: Messages[string] | undefined): node is Messages {
  return typeof node === 'object' && node !== null && !Array.isArray(node);
}

/** A copy of `base` with the leaves of `over` laid over it, group by group. */
export function mergeMessages(base: Messages, over: Messages): Messages {
  const out: Messages = { ...base };
  for (const [name, node] of Object.entries(over)) {
    const under = out[name];
    out[name] = isGroup(node) && isGroup(under) ? mergeMessages(under, node) : node;
  }
  return out;
}

// A locale's file holds the desktop shell's own "desk" group too; the desktop's rewordings of the
// other texts wait for mergeDesktopMessages.
function catalogueOf(file: Messages): Messages {
  const { [DESKTOP_GROUP]: desktop, ...texts } = file;
  return desktopMerged && isGroup(desktop) ? mergeMessages(texts, desktop) : texts;
}

// Replaced whole on every change so that everything that translated re-renders.
const catalogues = shallowRef<Partial<Record<Locale, Messages>>>({});

function rebuild(): void {
  const next: Partial<Record<Locale, Messages>> = {};
  for (const { code } of LOCALES) {
    const texts = loaded[code];
    if (texts) next[code] = catalogueOf(texts);
  }
  catalogues.value = next;
}

/** Loads the texts of the given locales (each once); look-ups see them when this settles. */
export function loadLocales(...codes: Locale[]): Promise<void> {
  return Promise.all(
    codes.map(
      (code) =>
        (loading[code] ??= LOADERS[code]().then((texts) => {
          loaded[code] = texts;
          rebuild();
        })),
    ),
  ).then(() => undefined);
}

/** Lays the whole desktop catalogue over the main one; the desktop shell calls it once at start. */
export function mergeDesktopMessages(): void {
  desktopMerged = true;
  rebuild();
}

function preferredLanguage(): string {
  try {
    return globalThis.navigator?.language ?? '';
  } catch {
    return '';
  }
}

/** The stored choice when it is a known code; else Chinese for a "zh…" platform language, English otherwise. */
function initialLocale(): Locale {
  const stored = readItem('local', LOCALE_STORAGE_KEY);
  if (isLocale(stored)) return stored;
  return preferredLanguage().toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}

function applyLanguageAttribute(code: Locale): void {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

const current = ref<Locale>(initialLocale());
applyLanguageAttribute(current.value);

/**
 * Loads the current locale's texts, and the fallback's behind them: the English catalogue holds
 * every key, so the first screen need not wait for Chinese.
 */
export function catalogueReady(): Promise<void> {
  const ready = loadLocales(current.value);
  if (current.value !== FALLBACK_LOCALE) void loadLocales(FALLBACK_LOCALE).catch(logFailure('loading the fallback texts'));
  return ready;
}

/** The current locale (read-only; change it with setLocale). */
export const locale: ComputedRef<Locale> = computed(() => current.value);

/** Makes `code` current, marks the page's language and remembers the choice. Unknown codes are ignored. */
export function setLocale(code: string): void {
  if (!isLocale(code)) return;
  void loadLocales(code).catch((e: unknown) => console.warn('catalogue not loaded', code, e));
  current.value = code;
  applyLanguageAttribute(code);
  // A full or denied storage only loses the choice for the next start.
  writeItem('local', LOCALE_STORAGE_KEY, code);
}

function resolve(tree: Messages, key: string): string | undefined {
  let node: Messages[string] | undefined = tree;
  for (const part of key.split('.')) {
    if (Array.isArray(node)) node = /^\d+$/.test(part) ? node[Number(part)] : undefined;
    else if (isGroup(node)) node = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
    else return undefined;
    if (node === undefined) return undefined;
  }
  return typeof node === 'string' ? node : undefined;
}

function lookUp(key: string): string | undefined {
  const all = catalogues.value;
  const here = all[current.value];
  const fallback = all[FALLBACK_LOCALE];
  return (here && resolve(here, key)) ?? (fallback && resolve(fallback, key)) ?? undefined;
}

function fill(text: string, values: MessageValues): string {
  // A placeholder without a value stays visible rather than reading as an empty gap.
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// A counted text may hold its forms split by "|": the singular first, the plural last ("{n} map|{n} maps").
// The count is `count` when given (callers that pass `n` already formatted), else a numeric `n`.
function pluralForm(text: string, values: MessageValues | undefined): string {
  if (!text.includes('|')) return text;
  const forms = text.split('|');
  const count = typeof values?.count === 'number' ? values.count : values?.n;
  if (typeof count === 'number' && Number.isFinite(count) && forms.length > 1) {
    if (new Intl.PluralRules(current.value).select(count) === 'one') return forms[0] ?? text;
  }
  return forms[forms.length - 1] ?? text;
}

/**
 * The text of `key` with its placeholders filled: from the current locale, else from Chinese.
 * A key neither holds reads as the generic request failure when it is an error key, else as itself.
 */
export function t(key: string, values?: MessageValues): string {
  let text = lookUp(key);
  if (text === undefined) {
    if (!key.startsWith(ERROR_PREFIX)) return key;
    text = lookUp(GENERIC_ERROR) ?? GENERIC_ERROR;
  }
  text = pluralForm(text, values);
  return values ? fill(text, values) : text;
}

// Chinese lists names with the ideographic comma; English with a comma and a space.
const LIST_SEPARATORS: Record<Locale, string> = { 'zh-CN': '、', en: ', ' };

/** Names (or other short items) as one list in the current locale's way. */
export function joinNames(items: readonly string[]): string {
  return items.join(LIST_SEPARATORS[current.value]);
}

/** Whether the current locale or the fallback holds a text for `key`. */
export function hasKey(key: string): boolean {
  return lookUp(key) !== undefined;
}
