import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useAuthStore } from '../stores/authStore';
import { normalizeLanguage } from '../i18n/languages';
import { cloud } from './cloud';
import { isCancelled } from './j6Api';
import { WEBSITE_BASE_URL } from './localAppConfig';
import type { AppConfig, User } from './types';

/** A member is a user whose membership ends strictly after the current second. */
export function isMember(user: User | null, nowSeconds = Math.floor(Date.now() / 1000)): boolean {
  return !!user && typeof user.expiredAt === 'number' && user.expiredAt > nowSeconds;
}

/**
 * The logged-in user's record. `failed` is true only when the last fetch ended without a record (an error
 * answer or no answer); the time before the first fetch after a log-in is not a failure, nor is a fetch that
 * a log-in or log-out cancelled. Only the latest fetch sets the state: an earlier one that answers late (one
 * sent before the log-in) changes nothing. A guest has no record, from the very render that logs out.
 */
export function useUser() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const latest = useRef(0);

  const fetchUser = useCallback(async (force = false) => {
    const call = ++latest.current;
    const current = () => call === latest.current;
    if (!useAuthStore.getState().isAuthenticated) {
      setUser(null);
      setFailed(false);
      setLoading(false);
      return;
    }
    setLoading(true);
    let record: User | null | undefined; // undefined: no record came
    let cancelled = false;
    try {
      const answer = await cloud.userInfo(force);
      cancelled = isCancelled(answer);
      if (answer.code === 0 && answer.data) record = answer.data;
      else if (answer.code === 401) record = null;
      else if (!cancelled) console.warn('[useUser] Failed to fetch user:', answer.message);
    } catch (err) {
      console.error('[useUser] Error:', err);
    }
    if (!current()) return;
    if (record !== undefined) setUser(record);
    setFailed(record === undefined && !cancelled);
    setLoading(false);
  }, []);

  useEffect(() => {
    void fetchUser();
  }, [isAuthenticated, fetchUser]);

  // The record of a session that has ended is not shown while the effect above has yet to clear it.
  const shownUser = isAuthenticated ? user : null;
  const isMembership = isMember(shownUser);
  return { user: shownUser, loading, failed, isMembership, isExpired: !isMembership, fetchUser };
}

export function useAppConfig() {
  const [appConfig, setAppConfig] = useState<AppConfig | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const answer = await cloud.appConfig();
        if (!alive || isCancelled(answer)) return;
        if (answer.code === 0 && answer.data) {
          setAppConfig(answer.data);
          setError(null);
        } else {
          setError(answer.message || 'Failed to load app config');
        }
      } catch (err) {
        if (alive) setError(err instanceof Error && err.message ? err.message : 'Unknown error');
      } finally {
        if (alive) setLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, []);
  return { appConfig, loading, error };
}

export function useAppLinks() {
  const { appConfig, loading, error } = useAppConfig();
  const { i18n } = useTranslation();
  const l = appConfig?.appLinks;
  const base = l?.baseURL || WEBSITE_BASE_URL;
  const links = {
    discoveryUrl: base + (l?.discoveryPath || '/discovery'),
    privacyPolicyUrl: base + (l?.privacyPath || '/privacy'),
    termsOfServiceUrl: base + (l?.termsPath || '/terms'),
    walletUrl: base + (l?.walletPath || '/wallet'),
    retailerRulesUrl: base + (l?.retailerRulesPath || '/retailer-rules'),
    securitySoftwareHelpUrl: base + (l?.securitySoftwareHelpPath || '/help/security-software'),
  };
  return { links, loading, error, currentLang: normalizeLanguage(i18n.language || 'zh-CN') };
}
