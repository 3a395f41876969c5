import { create } from 'zustand';

export type AlertSeverity = 'success' | 'error' | 'warning' | 'info';

export interface AlertState {
  open: boolean;
  message: string;
  severity: AlertSeverity;
  duration: number;
  showAlert(message: string, severity?: AlertSeverity, duration?: number): void;
  hideAlert(): void;
}

export const useAlertStore = create<AlertState>()((set) => ({
  open: false,
  message: '',
  severity: 'info',
  duration: 4000,
  showAlert: (message, severity = 'info', duration = 4000) => set({ open: true, message, severity, duration }),
  hideAlert: () => set({ open: false }),
}));

export function useAlert() {
  return { showAlert: useAlertStore((s) => s.showAlert) };
}
