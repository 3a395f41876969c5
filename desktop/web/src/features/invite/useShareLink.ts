// Share links by code and validity, kept for one hour per holder of the hook.
import { useCallback, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';

const TAG = '[useShareLink]';
export const SHARE_LINK_LIFETIME_MS = 3_600_000;
export const DEFAULT_SHARE_DAYS = 7;

/**
 * A share link, or none: after a failure (`cancelled` unset) the caller tells the user; an answer of an
 * ended session is `cancelled`, and nobody is told anything.
 */
export interface ShareLinkResult {
  link?: string;
  cancelled?: true;
}

export function useShareLink() {
  const { t } = useTranslation();
  const memory = useRef(new Map<string, { link: string; expiry: number }>());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const getShareLink = useCallback(
    async (code: string, days: number = DEFAULT_SHARE_DAYS): Promise<ShareLinkResult> => {
      const key = `${code}:${days}`;
      const entry = memory.current.get(key);
      if (entry && Date.now() < entry.expiry) {
        console.log(`${TAG} Cache hit for ${key}`);
        return { link: entry.link };
      }
      setLoading(true);
      setError(null);
      try {
        const answer = await cloud.inviteShareLink(code, days);
        if (isCancelled(answer)) {
          setLoading(false);
          return { cancelled: true };
        }
        console.log(TAG, key, answer);
        if (answer.code !== 0 || !answer.data) throw new Error(answer.message || t('invite:invite.getShareLinkFailed'));
        memory.current.set(key, { link: answer.data.shareLink, expiry: Date.now() + SHARE_LINK_LIFETIME_MS });
        setLoading(false);
        return { link: answer.data.shareLink };
      } catch (err) {
        console.error(`${TAG} Error fetching share link for ${key}:`, err);
        setError(err instanceof Error ? err.message : String(err));
        setLoading(false);
        return {};
      }
    },
    [t],
  );

  return { getShareLink, loading, error };
}
