import { create } from 'zustand';

export type LayoutMode = 'desktop' | 'mobile';
export const DESKTOP_MIN_WIDTH = 768;
export const SIDEBAR_WIDTH = 220;

export interface LayoutState {
  layoutMode: LayoutMode;
  isMobile: boolean;
  isDesktop: boolean;
  sidebarWidth: number;
  connectionButtonCollapsed: boolean;
  setLayoutMode(mode: LayoutMode): void;
  toggleConnectionButtonCollapsed(): void;
}

function modeFlags(layoutMode: LayoutMode) {
  return { layoutMode, isMobile: layoutMode === 'mobile', isDesktop: layoutMode === 'desktop' };
}

export const useLayoutStore = create<LayoutState>()((set) => ({
  ...modeFlags(typeof window !== 'undefined' && window.innerWidth >= DESKTOP_MIN_WIDTH ? 'desktop' : 'mobile'),
  sidebarWidth: SIDEBAR_WIDTH,
  connectionButtonCollapsed: false,
  setLayoutMode: (mode) => set(modeFlags(mode)),
  toggleConnectionButtonCollapsed: () => set((s) => ({ connectionButtonCollapsed: !s.connectionButtonCollapsed })),
}));

export function useLayout() {
  return useLayoutStore();
}

export function startLayoutListener(): () => void {
  const query = window.matchMedia(`(min-width: ${DESKTOP_MIN_WIDTH}px)`);
  const apply = () => useLayoutStore.getState().setLayoutMode(query.matches ? 'desktop' : 'mobile');
  apply();
  query.addEventListener('change', apply);
  return () => query.removeEventListener('change', apply);
}
