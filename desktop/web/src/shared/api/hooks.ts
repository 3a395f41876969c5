import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useAuthStore } from '../stores/authStore';
import { normalizeLanguage } from '../i18n/languages';
import { cloud } from './cloud';
import { WEBSITE_BASE_URL } from './localAppConfig';
import type { AppConfig, User } from './types';

/** A member is a user whose membership ends strictly after the current second. */
export function isMember(user: User | null, nowSeconds = Math.floor(Date.now() / 1000)): boolean {
  return !!user && typeof user.expiredAt === 'number' && user.expiredAt > nowSeconds;
}

export function useUser() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);

  const fetchUser = useCallback(async (force = false) => {
    if (!useAuthStore.getState().isAuthenticated) {
      setUser(null);
      setLoading(false);
      return;
    }
    setLoading(true);
    try {
      const answer = await cloud.userInfo(force);
      if (answer.code === 0 && answer.data) setUser(answer.data);
      else if (answer.code === 401) setUser(null);
      else console.warn('[useUser] Failed to fetch user:', answer.message);
    } catch (err) {
      console.error('[useUser] Error:', err);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void fetchUser();
  }, [isAuthenticated, fetchUser]);

  const isMembership = isMember(user);
  return { user, loading, isMembership, isExpired: !isMembership, fetchUser };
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
        if (!alive) return;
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
