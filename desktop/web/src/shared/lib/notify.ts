import { useAlertStore, type AlertSeverity } from '../stores/alertStore';

/**
 * A message to the user: the snackbar, which the desktop shows, and the platform toast, which on the desktop
 * only writes the console line "[Toast <kind>] <text>".
 */
export function notify(message: string, severity: AlertSeverity) {
  useAlertStore.getState().showAlert(message, severity);
  void window._j6?.platform.showToast(message, severity).catch(() => undefined);
}
