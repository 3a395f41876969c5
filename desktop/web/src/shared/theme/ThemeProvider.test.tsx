import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ThemeProvider, useTheme } from './ThemeProvider';

// A controllable "(prefers-color-scheme: dark)" query.
function fakeSystemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return (next: boolean) => {
    dark = next;
    listeners.forEach((l) => l());
  };
}

function Probe() {
  const { themeMode, resolvedMode } = useTheme();
  return <div data-testid="mode">{`${themeMode}/${resolvedMode}`}</div>;
}

afterEach(() => {
  delete (window as { matchMedia?: unknown }).matchMedia;
});

describe('ThemeProvider', () => {
  it('an unrecognised stored mode counts as system and is overwritten; system dark applies at once', () => {
    localStorage.setItem('zelto-theme-mode', 'sepia');
    const setSystemDark = fakeSystemScheme(false);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByTestId('mode')).toHaveTextContent('system/light');
    expect(localStorage.getItem('zelto-theme-mode')).toBe('system');
    act(() => setSystemDark(true));
    expect(screen.getByTestId('mode')).toHaveTextContent('system/dark');
  });

  it('a stored explicit mode ignores the system scheme', () => {
    localStorage.setItem('zelto-theme-mode', 'light');
    fakeSystemScheme(true);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByTestId('mode')).toHaveTextContent('light/light');
  });

  it('useTheme outside the provider throws', () => {
    expect(() => render(<Probe />)).toThrow('useTheme must be used within a ThemeProvider');
  });
});
