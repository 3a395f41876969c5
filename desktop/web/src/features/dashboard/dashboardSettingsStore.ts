import { create } from 'zustand';

/** The connection screen's presentation, kept across remounts for the life of the page. */
export interface DashboardSettingsState {
  advancedSettingsExpanded: boolean;
  scrollPosition: number;
  setAdvancedSettingsExpanded(flag: boolean): void;
  toggleAdvancedSettings(): void;
  setScrollPosition(pixels: number): void;
}

export const useDashboardSettingsStore = create<DashboardSettingsState>()((set) => ({
  advancedSettingsExpanded: false,
  scrollPosition: 0,
  setAdvancedSettingsExpanded: (advancedSettingsExpanded) => set({ advancedSettingsExpanded }),
  toggleAdvancedSettings: () => set((s) => ({ advancedSettingsExpanded: !s.advancedSettingsExpanded })),
  setScrollPosition: (scrollPosition) => set({ scrollPosition }),
}));
