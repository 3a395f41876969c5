// Sharing the complete invite text, copying a share link, changing a code's remark.
import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import { useUser } from '../../shared/api/hooks';
import type { InviteCode } from '../../shared/api/types';
import { j6 } from '../../shared/bridge/shellBridge';
import { useAlertStore } from '../../shared/stores/alertStore';
import { buildInviteText, inviteTitle } from './inviteText';
import { useShareLink } from './useShareLink';

export function isMobileEnvironment(): boolean {
  return !!window._j6?.platform.isMobile || /Mobile|Android|iPhone|iPad/i.test(navigator.userAgent);
}

export function useInviteActions() {
  const { t } = useTranslation();
  const showAlert = useAlertStore((s) => s.showAlert);
  const { user } = useUser();
  const { getShareLink, loading } = useShareLink();
  const isRetailer = !!user?.isRetailer;

  const copy = async (text: string) => {
    await j6().platform.writeClipboard(text);
  };

  const shareInviteCodeWithExpiration = useCallback(
    async (record: InviteCode, days: number) => {
      const { link, cancelled } = await getShareLink(record.code, days);
      if (cancelled) return;
      if (!link) return showAlert(t('invite:invite.getShareLinkFailed'), 'error');
      const text = buildInviteText(t, record, link, isRetailer);
      if (isMobileEnvironment() && typeof navigator.share === 'function') {
        try {
          await navigator.share({ title: inviteTitle(t), text });
          return showAlert(t('invite:invite.shareSuccess'), 'success');
        } catch (err) {
          if (err instanceof DOMException && err.name === 'AbortError') return;
          console.warn('Native share failed, falling back to clipboard:', err);
        }
      }
      try {
        await copy(text);
        showAlert(t('invite:invite.shareContentCopied'), 'success');
      } catch (err) {
        console.error(t('invite:invite.copyFailed'), err);
        showAlert(t('invite:invite.copyFailedPermission'), 'error');
      }
    },
    [getShareLink, isRetailer, showAlert, t],
  );

  const copyShareLinkWithExpiration = useCallback(
    async (code: string | undefined, days: number) => {
      if (!code) return showAlert(t('invite:invite.noShareLink'), 'warning');
      const { link, cancelled } = await getShareLink(code, days);
      if (cancelled) return;
      if (!link) return showAlert(t('invite:invite.getShareLinkFailed'), 'error');
      try {
        await copy(link);
        showAlert(t('invite:invite.sharePageUrlCopied'), 'success');
      } catch {
        showAlert(t('invite:invite.copyFailed'), 'error');
      }
    },
    [getShareLink, showAlert, t],
  );

  const updateRemark = useCallback(
    async (code: string, remark: string): Promise<boolean> => {
      try {
        const answer = await cloud.setInviteCodeRemark(code, remark);
        if (isCancelled(answer)) return false;
        if (answer.code === 0) {
          showAlert(t('invite:invite.remarkUpdated'), 'success');
          return true;
        }
        showAlert(answer.message || t('invite:invite.updateRemarkFailed'), 'error');
        return false;
      } catch (err) {
        console.error('[useInviteActions] Failed to update remark:', err);
        showAlert(t('invite:invite.updateRemarkFailedRetry'), 'error');
        return false;
      }
    },
    [showAlert, t],
  );

  return { shareInviteCodeWithExpiration, copyShareLinkWithExpiration, updateRemark, shareLinkLoading: loading };
}
