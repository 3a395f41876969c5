// Design colours shared by the screens, one set per resolved theme mode.

function rgba(hex: string, alpha: number): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

type Family = 'success' | 'warning' | 'error' | 'info';
type FamilyTokens<F extends Family> = {
  [K in '' | 'Light' | 'Dark' | 'Glow' | 'GlowStrong' | 'Gradient' | 'BgLight' | 'BgLighter' | 'Border' as `${F}${K}`]: string;
};

/** One status family: base, shades, glows at 0.3/0.5, a 135° gradient, two faint backgrounds and a border. */
function family<F extends Family>(name: F, base: string, light: string, dark: string, bg: [number, number], border: number): FamilyTokens<F> {
  return {
    [name]: base,
    [`${name}Light`]: light,
    [`${name}Dark`]: dark,
    [`${name}Glow`]: rgba(base, 0.3),
    [`${name}GlowStrong`]: rgba(base, 0.5),
    [`${name}Gradient`]: `linear-gradient(135deg, ${base} 0%, ${dark} 100%)`,
    [`${name}BgLight`]: rgba(base, bg[0]),
    [`${name}BgLighter`]: rgba(base, bg[1]),
    [`${name}Border`]: rgba(base, border),
  } as FamilyTokens<F>;
}

const lightBg: [number, number] = [0.08, 0.04];
const darkBg: [number, number] = [0.15, 0.08];

const light = {
  bgGradient: 'linear-gradient(180deg, #f5f7fa 0%, #e8edf3 100%)',
  accent: '#1565C0',
  accentLight: '#42A5F5',
  accentDark: '#0D47A1',
  accentGlow: 'rgba(21, 101, 192, 0.3)',
  cardBg: '#ffffff',
  cardBgHover: '#f8fafc',
  cardBorder: 'rgba(0, 0, 0, 0.08)',
  cardBorderLight: 'rgba(0, 0, 0, 0.04)',
  cardGradient: 'linear-gradient(135deg, #ffffff 0%, #f8fafc 100%)',
  cardShadow: '0 2px 8px rgba(0, 0, 0, 0.06)',
  cardShadowHover: '0 4px 16px rgba(0, 0, 0, 0.1)',
  ...family('success', '#4caf50', '#81c784', '#388E3C', lightBg, 0.2),
  ...family('warning', '#ff9800', '#ffb74d', '#F57C00', lightBg, 0.2),
  ...family('error', '#f44336', '#e57373', '#d32f2f', lightBg, 0.2),
  ...family('info', '#2196f3', '#64b5f6', '#1565C0', lightBg, 0.2),
  selectedBg: 'rgba(33, 150, 243, 0.1)',
  selectedBgHover: 'rgba(33, 150, 243, 0.15)',
  selectedGradient: 'linear-gradient(135deg, rgba(33, 150, 243, 0.1) 0%, rgba(21, 101, 192, 0.1) 100%)',
  selectedBorder: 'rgba(33, 150, 243, 0.4)',
  selectedShadow: '0 0 0 2px rgba(33, 150, 243, 0.2)',
  disabled: '#bdbdbd',
  disabledGradient: 'linear-gradient(135deg, #e0e0e0 0%, #bdbdbd 100%)',
  disabledBg: 'rgba(0, 0, 0, 0.04)',
  disabledShadow: 'none',
  overlay: 'rgba(0, 0, 0, 0.5)',
  glassBg: 'rgba(255, 255, 255, 0.7)',
  glassBorder: 'rgba(255, 255, 255, 0.5)',
  gridColor: 'rgba(0, 0, 0, 0.04)',
  particleColor: 'rgba(21, 101, 192, 0.2)',
  textPrimary: 'rgba(0, 0, 0, 0.87)',
  textSecondary: 'rgba(0, 0, 0, 0.6)',
  textDisabled: 'rgba(0, 0, 0, 0.38)',
  progressBg: 'rgba(0, 0, 0, 0.1)',
  divider: 'rgba(0, 0, 0, 0.12)',
  highlightColor: 'rgba(25, 118, 210, 1)',
  highlightBg: 'rgba(25, 118, 210, 0.08)',
};

export type AppPalette = typeof light;

const dark: AppPalette = {
  bgGradient: 'linear-gradient(180deg, #0f0f13 0%, #16161b 100%)',
  accent: '#42A5F5',
  accentLight: '#90CAF9',
  accentDark: '#1976D2',
  accentGlow: 'rgba(66, 165, 245, 0.3)',
  cardBg: '#1a1a1d',
  cardBgHover: '#222226',
  cardBorder: 'rgba(255, 255, 255, 0.08)',
  cardBorderLight: 'rgba(255, 255, 255, 0.04)',
  cardGradient: 'linear-gradient(135deg, #1a1a1d 0%, #222226 100%)',
  cardShadow: '0 2px 8px rgba(0, 0, 0, 0.4)',
  cardShadowHover: '0 4px 16px rgba(0, 0, 0, 0.5)',
  ...family('success', '#66bb6a', '#81c784', '#4caf50', darkBg, 0.3),
  ...family('warning', '#ffa726', '#ffcc80', '#ff9800', darkBg, 0.3),
  ...family('error', '#ef5350', '#e57373', '#f44336', darkBg, 0.3),
  ...family('info', '#42a5f5', '#90caf9', '#2196f3', darkBg, 0.3),
  selectedBg: 'rgba(66, 165, 245, 0.15)',
  selectedBgHover: 'rgba(66, 165, 245, 0.22)',
  selectedGradient: 'linear-gradient(135deg, rgba(66, 165, 245, 0.15) 0%, rgba(25, 118, 210, 0.15) 100%)',
  selectedBorder: 'rgba(66, 165, 245, 0.5)',
  selectedShadow: '0 0 0 2px rgba(66, 165, 245, 0.25)',
  disabled: '#616161',
  disabledGradient: 'linear-gradient(135deg, #424242 0%, #616161 100%)',
  disabledBg: 'rgba(255, 255, 255, 0.06)',
  disabledShadow: 'none',
  overlay: 'rgba(0, 0, 0, 0.7)',
  glassBg: 'rgba(26, 26, 29, 0.7)',
  glassBorder: 'rgba(255, 255, 255, 0.1)',
  gridColor: 'rgba(255, 255, 255, 0.04)',
  particleColor: 'rgba(66, 165, 245, 0.25)',
  textPrimary: '#FAFAFA',
  textSecondary: 'rgba(250, 250, 250, 0.7)',
  textDisabled: 'rgba(250, 250, 250, 0.38)',
  progressBg: 'rgba(255, 255, 255, 0.1)',
  divider: 'rgba(255, 255, 255, 0.12)',
  highlightColor: 'rgba(144, 202, 249, 1)',
  highlightBg: 'rgba(144, 202, 249, 0.16)',
};

export function paletteFor(isDark: boolean): AppPalette {
  return isDark ? dark : light;
}
