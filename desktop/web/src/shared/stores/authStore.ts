import { create } from 'zustand';

export interface AuthState {
  isAuthenticated: boolean;
  isAuthChecking: boolean;
  setIsAuthenticated(value: boolean): void;
  setIsAuthChecking(value: boolean): void;
}

export const useAuthStore = create<AuthState>()((set) => ({
  isAuthenticated: false,
  isAuthChecking: true,
  setIsAuthenticated: (isAuthenticated) => set({ isAuthenticated }),
  setIsAuthChecking: (isAuthChecking) => set({ isAuthChecking }),
}));

export function useAuth() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const setIsAuthenticated = useAuthStore((s) => s.setIsAuthenticated);
  return { isAuthenticated, setIsAuthenticated };
}
