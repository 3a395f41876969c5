import { useEffect, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { useUser } from '../../shared/api/hooks';
import { useAuthStore } from '../../shared/stores/authStore';
import { useLoginDialogStore } from '../../shared/stores/loginDialogStore';
import { AccountScope } from '../../shared/ui/AccountScope';

export const guardMessageKeys: Record<string, string> = {
  '/account': 'guard.accountMessage',
  '/devices': 'guard.devicesMessage',
  '/invite': 'guard.inviteMessage',
  '/invite-codes': 'guard.inviteMessage',
  '/member-management': 'guard.memberManagementMessage',
  '/pro-histories': 'guard.proHistoriesMessage',
};

export function LoginRequiredGuard({ children, pagePath }: { children: ReactNode; pagePath: string }) {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const checking = useAuthStore((s) => s.isAuthChecking);
  const openDialog = useLoginDialogStore((s) => s.open);

  useEffect(() => {
    if (checking || isAuthenticated || pathname !== pagePath) return;
    const key = guardMessageKeys[pagePath] ?? 'guard.defaultMessage';
    openDialog({ trigger: 'guard:' + pagePath, redirectPath: pagePath, message: t('auth:' + key) });
  }, [pathname, isAuthenticated, checking, pagePath, openDialog, t]);

  if (checking) return null;
  // A page that asks for a log-in shows one account's data: it starts afresh with every account.
  return <AccountScope>{children}</AccountScope>;
}

export function MembershipGuard({ children }: { children: ReactNode }) {
  const { user, loading, isExpired } = useUser();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const redirect = !loading && !!user && isExpired && pathname !== '/purchase' && pathname !== '/account';

  useEffect(() => {
    if (!redirect) return;
    console.debug('[MembershipGuard] 重定向到购买页面');
    navigate('/purchase', { replace: true });
  }, [redirect, navigate]);

  if (redirect) return null;
  return <>{children}</>;
}
