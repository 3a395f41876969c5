import { cacheStore } from '../api/cacheStore';
import { USER_INFO_KEY, cloud } from '../api/cloud';
import { currentSession } from '../api/j6Api';
import { useAuthStore } from './authStore';
import { startLayoutListener } from './layoutStore';
import { startStatusPolling } from './statusPoller';

/** How long start-up waits for the user-info answer before the stored record decides. */
export const AUTH_CHECK_WAIT_MS = 5000;

function applyUserInfoCode(code: number, session: number) {
  // A log-in or log-out since the check began has decided already.
  if (session !== currentSession()) return;
  const auth = useAuthStore.getState();
  if (code === 0 || code === 402) auth.setIsAuthenticated(true);
  else if (code === 401) auth.setIsAuthenticated(false);
  else auth.setIsAuthenticated(cacheStore.get(USER_INFO_KEY, true) !== null);
}

/**
 * Settles whether the user is logged in: one forced user-info request. A refused or expired session
 * (401) is a guest; when the service cannot be reached the stored user record decides. A service that
 * is slow to answer does not hold the interface behind the loading view: after a short wait the stored
 * record decides, and the answer, when it comes, still counts, unless a log-in or log-out came first.
 */
export async function checkAuth(): Promise<void> {
  const auth = useAuthStore.getState();
  const session = currentSession();
  const answered = cloud.userInfo(true).then(
    (answer) => applyUserInfoCode(answer.code, session),
    () => applyUserInfoCode(-1, session),
  );
  let timer: ReturnType<typeof setTimeout> | undefined;
  const waited = new Promise<void>((resolve) => {
    timer = setTimeout(() => {
      applyUserInfoCode(-1, session);
      resolve();
    }, AUTH_CHECK_WAIT_MS);
  });
  await Promise.race([answered, waited]);
  clearTimeout(timer);
  auth.setIsAuthChecking(false);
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
