// The interface's languages and how any language tag reduces to one of them.

export const supportedLanguages = [
  { tag: 'en-US', nativeName: 'English (US)', country: 'US' },
  { tag: 'en-GB', nativeName: 'English (UK)', country: 'GB' },
  { tag: 'en-AU', nativeName: 'English (AU)', country: 'AU' },
  { tag: 'zh-CN', nativeName: '简体中文', country: 'CN' },
  { tag: 'zh-TW', nativeName: '繁體中文', country: 'TW' },
  { tag: 'zh-HK', nativeName: '繁體中文 (香港)', country: 'HK' },
  { tag: 'ja', nativeName: '日本語', country: 'JP' },
] as const;

export type LanguageTag = (typeof supportedLanguages)[number]['tag'];

export const DEFAULT_LANGUAGE: LanguageTag = 'zh-CN';
export const LANGUAGE_STORAGE_KEY = 'zelto-language';

export const localeNamespaces = [
  'common',
  'nav',
  'auth',
  'account',
  'dashboard',
  'purchase',
  'invite',
  'retailer',
  'wallet',
  'startup',
  'theme',
  'ticket',
  'feedback',
] as const;

export type LocaleNamespace = (typeof localeNamespaces)[number];

// Lower-case tags and bases that map to a supported language. Tags compare case-insensitively;
// "zh-Hant-*" tags count as Traditional Chinese and any "ja-*" tag as Japanese.
const aliases: Record<string, LanguageTag> = {
  zh: 'zh-CN',
  'zh-sg': 'zh-CN',
  'zh-my': 'zh-CN',
  'zh-hans': 'zh-CN',
  'zh-hant': 'zh-TW',
  'zh-mo': 'zh-HK',
  en: 'en-US',
  'en-ca': 'en-US',
  'en-nz': 'en-AU',
  'en-za': 'en-GB',
  'en-ie': 'en-GB',
  ja: 'ja',
  'ja-jp': 'ja',
};

const byLowerTag = new Map<string, LanguageTag>(supportedLanguages.map((l) => [l.tag.toLowerCase(), l.tag]));

export function normalizeLanguage(tag: string | null | undefined): LanguageTag {
  const lower = (tag ?? '').trim().toLowerCase().replace(/_/g, '-');
  if (!lower) return DEFAULT_LANGUAGE;
  const exact = byLowerTag.get(lower) ?? aliases[lower];
  if (exact) return exact;
  const parts = lower.split('-');
  // zh-Hant-TW, zh-Hans-SG: the script subtag decides; Traditional for Hong Kong and Macau is zh-HK.
  if (parts.length > 2) {
    const withScript = aliases[`${parts[0]}-${parts[1]}`];
    if (withScript === 'zh-TW' && (parts[2] === 'hk' || parts[2] === 'mo')) return 'zh-HK';
    if (withScript) return withScript;
  }
  return aliases[parts[0]] ?? DEFAULT_LANGUAGE;
}
