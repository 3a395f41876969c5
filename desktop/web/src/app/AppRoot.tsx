import { useEffect } from 'react';
import { BrowserRouter } from 'react-router';
import { ThemeProvider } from '../shared/theme/ThemeProvider';
import { AuthGate } from '../features/auth/AuthGate';
import { AppRoutes } from './AppRoutes';

export function AppRoot() {
  useEffect(() => {
    const block = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', block);
    return () => document.removeEventListener('contextmenu', block);
  }, []);
  return (
    <ThemeProvider>
      <BrowserRouter>
        <AuthGate>
          <AppRoutes />
        </AuthGate>
      </BrowserRouter>
    </ThemeProvider>
  );
}
