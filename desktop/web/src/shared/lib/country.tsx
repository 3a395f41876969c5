// Country names and flags of cloud nodes. Loaded with the connection screen.
import type { ComponentType, SVGProps } from 'react';
import i18next from 'i18next';
import countries from 'i18n-iso-countries';
import en from 'i18n-iso-countries/langs/en.json';
import ja from 'i18n-iso-countries/langs/ja.json';
import zh from 'i18n-iso-countries/langs/zh.json';
import * as flags from 'country-flag-icons/react/3x2';

// The library's names are the fall-back of a web view without region names of its own; one registration per
// base language of the interface's tags (en-US/GB/AU, zh-CN/TW/HK, ja).
for (const data of [en, zh, ja]) countries.registerLocale(data);

const UNKNOWN: Record<string, string> = { en: 'Unknown Region', ja: '未知の地域', 'zh-TW': '未知地區', 'zh-HK': '未知地區' };

export function countryNamesLanguage(language = i18next.language ?? ''): string {
  return language.split('-')[0] || 'zh';
}

// Regions whose common name in CLDR is an official form ("Hong Kong SAR China", "中華人民共和国香港特別行政区"):
// CLDR's short names, per language and Chinese script, which fit a node row and say what a person says.
export const SHORT_REGION_NAMES: Record<string, Record<'en' | 'ja' | 'zh-Hans' | 'zh-Hant', string>> = {
  HK: { en: 'Hong Kong', ja: '香港', 'zh-Hans': '香港', 'zh-Hant': '香港' },
  MO: { en: 'Macao', ja: 'マカオ', 'zh-Hans': '澳门', 'zh-Hant': '澳門' },
};

function shortRegionName(code: string, tag: string): string | undefined {
  const names = SHORT_REGION_NAMES[code];
  if (!names) return undefined;
  const base = countryNamesLanguage(tag);
  if (base === 'zh') return /^zh-(TW|HK|MO|Hant)/i.test(tag) ? names['zh-Hant'] : names['zh-Hans'];
  return base === 'ja' ? names.ja : names.en;
}

const regionNames = new Map<string, Intl.DisplayNames | null>();

/** The web view's own region names (CLDR) in the given language, or null where it has none. */
function regionNamesIn(language: string): Intl.DisplayNames | null {
  if (!regionNames.has(language)) {
    let names: Intl.DisplayNames | null = null;
    try {
      names = typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames([language], { type: 'region', fallback: 'none' }) : null;
    } catch {
      names = null;
    }
    regionNames.set(language, names);
  }
  return regionNames.get(language) ?? null;
}

/**
 * A region's name in the shown language: CLDR's common name from the web view, so each language has its own
 * script (Traditional for zh-TW and zh-HK), or its short name where the common one is an official form; the
 * library's names only where the web view has none.
 */
export function countryName(code?: string | null, language?: string): string {
  const tag = language ?? i18next.language ?? '';
  const base = countryNamesLanguage(tag);
  if (!code) return UNKNOWN[tag] ?? UNKNOWN[base] ?? '未知地区';
  const upper = code.toUpperCase();
  const short = shortRegionName(upper, tag || 'zh-CN');
  if (short) return short;
  try {
    const name = regionNamesIn(tag || 'zh-CN')?.of(upper);
    if (name) return name;
  } catch {
    // not a region code the web view reads: the library may still know it
  }
  return countries.getName(upper, base, { select: 'alias' }) ?? code;
}

type Flag = ComponentType<SVGProps<SVGSVGElement> & { title?: string }>;

export function countryFlag(code?: string | null) {
  const upper = (code ?? '').toUpperCase();
  const Flag = (flags as unknown as Record<string, Flag | undefined>)[upper];
  if (!upper || !Flag) return null;
  return <Flag title={upper} style={{ width: 32, height: 22, borderRadius: 2, verticalAlign: 'middle', display: 'inline-block' }} />;
}
