import { create } from 'zustand';

export interface AuthState {
  isAuthenticated: boolean;
  isAuthChecking: boolean;
  /**
   * Counts the changes of the account the screens speak for: every log-in, and every change of the log-in
   * state. What a screen holds of an account belongs to the generation it was loaded in.
   */
  accountGeneration: number;
  setIsAuthenticated(value: boolean): void;
  setIsAuthChecking(value: boolean): void;
  /** A log-in (`authenticated`) or a log-out; a guest who stays a guest keeps the generation. */
  changeAccount(authenticated: boolean): void;
}

export const useAuthStore = create<AuthState>()((set) => ({
  isAuthenticated: false,
  isAuthChecking: true,
  accountGeneration: 0,
  setIsAuthenticated: (isAuthenticated) =>
    set((s) => (s.isAuthenticated === isAuthenticated ? {} : { isAuthenticated, accountGeneration: s.accountGeneration + 1 })),
  setIsAuthChecking: (isAuthChecking) => set({ isAuthChecking }),
  changeAccount: (authenticated) =>
    set((s) => (authenticated || s.isAuthenticated ? { isAuthenticated: authenticated, accountGeneration: s.accountGeneration + 1 } : {})),
}));

export function useAuth() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const setIsAuthenticated = useAuthStore((s) => s.setIsAuthenticated);
  return { isAuthenticated, setIsAuthenticated };
}
