// Country names and flags of cloud nodes. Names come from the web view's own Intl data (no data bundle);
// the flag is the code's regional-indicator pair drawn in a 32 x 22 box.
import { Box } from '@mui/material';
import i18next from 'i18next';

const UNKNOWN: Record<string, string> = { en: 'Unknown Region', ja: '未知の地域' };

export function countryNamesLanguage(language = i18next.language ?? ''): string {
  return language.split('-')[0] || 'zh';
}

export function countryName(code?: string | null, language?: string): string {
  const base = countryNamesLanguage(language);
  if (!code) return UNKNOWN[base] ?? '未知地区';
  try {
    const names = new Intl.DisplayNames([base], { type: 'region', fallback: 'none' });
    return names.of(code.toUpperCase()) ?? code;
  } catch {
    return code;
  }
}

/** The flag's character pair, or null for a code that is not two letters. */
export function flagSymbol(code?: string | null): string | null {
  const upper = (code ?? '').toUpperCase();
  if (!/^[A-Z]{2}$/.test(upper)) return null;
  return String.fromCodePoint(...[...upper].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
}

export function countryFlag(code?: string | null) {
  const symbol = flagSymbol(code);
  if (!symbol) return null;
  return (
    <Box
      component="span"
      role="img"
      aria-label={code!.toUpperCase()}
      sx={{ display: 'inline-flex', width: 32, height: 22, borderRadius: '2px', alignItems: 'center', justifyContent: 'center', verticalAlign: 'middle', fontSize: 20, lineHeight: 1 }}
    >
      {symbol}
    </Box>
  );
}
