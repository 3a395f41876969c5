import { cacheStore } from '../api/cacheStore';
import { USER_INFO_KEY, cloud } from '../api/cloud';
import { useAuthStore } from './authStore';
import { startLayoutListener } from './layoutStore';
import { startStatusPolling } from './statusPoller';

/**
 * Settles whether the user is logged in: one forced user-info request. A refused or expired session
 * (401) is a guest; when the service cannot be reached the stored user record decides.
 */
export async function checkAuth(): Promise<void> {
  const auth = useAuthStore.getState();
  try {
    const answer = await cloud.userInfo(true);
    if (answer.code === 0 || answer.code === 402) auth.setIsAuthenticated(true);
    else if (answer.code === 401) auth.setIsAuthenticated(false);
    else auth.setIsAuthenticated(cacheStore.get(USER_INFO_KEY, true) !== null);
  } catch {
    auth.setIsAuthenticated(cacheStore.get(USER_INFO_KEY, true) !== null);
  } finally {
    auth.setIsAuthChecking(false);
  }
}

export function initStores(): () => void {
  const stopLayout = startLayoutListener();
  void checkAuth();
  const stopPolling = startStatusPolling();
  return () => {
    stopPolling();
    stopLayout();
  };
}
