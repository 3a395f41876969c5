// Localisation start and language switching. Only the active language's files are loaded; each
// locale file is a chunk of its own, loaded on demand.
import i18next, { type i18n as I18n, type Resource } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import { DEFAULT_LANGUAGE, LANGUAGE_STORAGE_KEY, localeNamespaces, normalizeLanguage, type LanguageTag, type LocaleNamespace } from './languages';

type Texts = Record<string, unknown>;
type LocaleModule = { default?: Texts } & Texts;

const localeModules = import.meta.glob<LocaleModule>('./locales/*/*.json');

function localePath(tag: string, ns: string) {
  return `./locales/${tag}/${ns}.json`;
}

async function importLocale(tag: string, ns: string): Promise<Texts> {
  const load = localeModules[localePath(tag, ns)];
  if (!load) throw new Error(`No locale file ${localePath(tag, ns)}`);
  const mod = await load();
  return (mod.default ?? mod) as Texts;
}

export async function loadNamespace(tag: LanguageTag, ns: LocaleNamespace): Promise<Texts> {
  try {
    return await importLocale(tag, ns);
  } catch {
    return importLocale(DEFAULT_LANGUAGE, ns);
  }
}

export async function loadLanguageBundles(tag: LanguageTag): Promise<Record<LocaleNamespace, Texts>> {
  const loaded = await Promise.all(localeNamespaces.map((ns) => loadNamespace(tag, ns)));
  return Object.fromEntries(localeNamespaces.map((ns, i) => [ns, loaded[i]])) as Record<LocaleNamespace, Texts>;
}

function readStoredLanguage(): string | null {
  try {
    return localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function storeLanguage(tag: string) {
  try {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, tag);
  } catch {
    // storage refused: the choice lasts for this run only
  }
}

export async function initI18n(instance: I18n = i18next): Promise<I18n> {
  const tag = normalizeLanguage(readStoredLanguage() || navigator.language);
  const bundles = await loadLanguageBundles(tag);
  const resources: Resource = { [tag]: bundles };
  await instance
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      lng: tag,
      fallbackLng: DEFAULT_LANGUAGE,
      defaultNS: 'common',
      ns: [...localeNamespaces],
      debug: false,
      interpolation: { escapeValue: false },
      detection: {
        order: ['localStorage', 'navigator'],
        caches: ['localStorage'],
        lookupLocalStorage: LANGUAGE_STORAGE_KEY,
      },
      partialBundledLanguages: true,
      returnNull: false,
    });
  storeLanguage(tag);
  return instance;
}

export async function switchLanguage(tag: string, instance: I18n = i18next): Promise<void> {
  const lang = normalizeLanguage(tag);
  const complete = localeNamespaces.every((ns) => instance.hasResourceBundle(lang, ns));
  if (!complete) {
    const bundles = await loadLanguageBundles(lang);
    for (const ns of localeNamespaces) instance.addResourceBundle(lang, ns, bundles[ns], true, true);
  }
  await instance.changeLanguage(lang);
  storeLanguage(lang);
}

export { i18next };
