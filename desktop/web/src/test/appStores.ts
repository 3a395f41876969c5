// The interface-wide stores as a fresh start of the application has them: a guest, the service answering,
// the mobile layout, no alert and no log-in dialog, and an empty answer cache.
import { cacheStore } from '../shared/api/cacheStore';
import { useAlertStore } from '../shared/stores/alertStore';
import { useAuthStore } from '../shared/stores/authStore';
import { useLayoutStore } from '../shared/stores/layoutStore';
import { useLoginDialogStore } from '../shared/stores/loginDialogStore';
import { useVPNStore } from '../shared/stores/vpnStore';

export function resetAppStores() {
  cacheStore.clear();
  useVPNStore.setState({ status: null, localState: null, serviceConnected: true, serviceFailedSince: null });
  useAuthStore.setState({ isAuthenticated: false, isAuthChecking: false });
  useLayoutStore.getState().setLayoutMode('mobile');
  useAlertStore.setState({ open: false, message: '' });
  useLoginDialogStore.getState().close();
}
