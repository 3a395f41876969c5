import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { CssBaseline, GlobalStyles, ThemeProvider as MuiThemeProvider } from '@mui/material';
import { pausableMotionStyles } from '../lib/motion';
import { darkTheme, lightTheme } from './themes';

export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedMode = 'light' | 'dark';
export const THEME_STORAGE_KEY = 'zelto-theme-mode';
const DARK_QUERY = '(prefers-color-scheme: dark)';

interface ThemeContextValue {
  themeMode: ThemeMode;
  resolvedMode: ResolvedMode;
  setThemeMode(mode: ThemeMode): void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

function readStoredMode(): ThemeMode {
  try {
    const v = localStorage.getItem(THEME_STORAGE_KEY);
    return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
  } catch {
    return 'system';
  }
}

function systemMode(): ResolvedMode {
  return window.matchMedia?.(DARK_QUERY).matches ? 'dark' : 'light';
}

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setThemeMode] = useState<ThemeMode>(readStoredMode);
  const [system, setSystem] = useState<ResolvedMode>(systemMode);

  useEffect(() => {
    try {
      localStorage.setItem(THEME_STORAGE_KEY, themeMode);
    } catch {
      // not persisted: the mode lasts for this run
    }
  }, [themeMode]);

  useEffect(() => {
    const query = window.matchMedia?.(DARK_QUERY);
    if (!query) return;
    const onChange = () => setSystem(query.matches ? 'dark' : 'light');
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);

  const resolvedMode: ResolvedMode = themeMode === 'system' ? system : themeMode;
  const value = useMemo(() => ({ themeMode, resolvedMode, setThemeMode }), [themeMode, resolvedMode]);
  return (
    <ThemeContext.Provider value={value}>
      <MuiThemeProvider theme={resolvedMode === 'dark' ? darkTheme : lightTheme}>
        <CssBaseline />
        <GlobalStyles styles={pausableMotionStyles} />
        {children}
      </MuiThemeProvider>
    </ThemeContext.Provider>
  );
}

export function useTheme(): ThemeContextValue {
  const ctx = useContext(ThemeContext);
  if (!ctx) throw new Error('useTheme must be used within a ThemeProvider');
  return ctx;
}
