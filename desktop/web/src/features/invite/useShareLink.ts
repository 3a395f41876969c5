// Share links by code and validity, kept for one hour per holder of the hook.
import { useCallback, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';

const TAG = '[useShareLink]';
export const SHARE_LINK_LIFETIME_MS = 3_600_000;
export const DEFAULT_SHARE_DAYS = 7;

export function useShareLink() {
  const { t } = useTranslation();
  const memory = useRef(new Map<string, { link: string; expiry: number }>());
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const getShareLink = useCallback(
    async (code: string, days: number = DEFAULT_SHARE_DAYS): Promise<string | null> => {
      const key = `${code}:${days}`;
      const entry = memory.current.get(key);
      if (entry && Date.now() < entry.expiry) {
        console.log(`${TAG} Cache hit for ${key}`);
        return entry.link;
      }
      setLoading(true);
      setError(null);
      try {
        const answer = await cloud.inviteShareLink(code, days);
        if (isCancelled(answer)) {
          setLoading(false);
          return null;
        }
        console.log(TAG, key, answer);
        if (answer.code !== 0 || !answer.data) throw new Error(answer.message || t('invite:invite.getShareLinkFailed'));
        memory.current.set(key, { link: answer.data.shareLink, expiry: Date.now() + SHARE_LINK_LIFETIME_MS });
        setLoading(false);
        return answer.data.shareLink;
      } catch (err) {
        console.error(`${TAG} Error fetching share link for ${key}:`, err);
        setError(err instanceof Error ? err.message : String(err));
        setLoading(false);
        return null;
      }
    },
    [t],
  );

  return { getShareLink, loading, error };
}
