// Country names and flags of cloud nodes. Loaded with the connection screen.
import type { ComponentType, SVGProps } from 'react';
import i18next from 'i18next';
import countries from 'i18n-iso-countries';
import en from 'i18n-iso-countries/langs/en.json';
import ja from 'i18n-iso-countries/langs/ja.json';
import zh from 'i18n-iso-countries/langs/zh.json';
import * as flags from 'country-flag-icons/react/3x2';

// One registration per base language of the interface's tags (en-US/GB/AU, zh-CN/TW/HK, ja).
for (const data of [en, zh, ja]) countries.registerLocale(data);

const UNKNOWN: Record<string, string> = { en: 'Unknown Region', ja: '未知の地域' };

export function countryNamesLanguage(language = i18next.language ?? ''): string {
  return language.split('-')[0] || 'zh';
}

export function countryName(code?: string | null, language?: string): string {
  const base = countryNamesLanguage(language);
  if (!code) return UNKNOWN[base] ?? '未知地区';
  return countries.getName(code, base, { select: 'official' }) ?? code;
}

type Flag = ComponentType<SVGProps<SVGSVGElement> & { title?: string }>;

export function countryFlag(code?: string | null) {
  const upper = (code ?? '').toUpperCase();
  const Flag = (flags as unknown as Record<string, Flag | undefined>)[upper];
  if (!upper || !Flag) return null;
  return <Flag title={upper} style={{ width: 32, height: 22, borderRadius: 2, verticalAlign: 'middle', display: 'inline-block' }} />;
}
