// The provider's discovery page in a frame. The framed page asks us to open links by posting messages;
// only those from the frame's own origin, for http(s) addresses, are acted upon. The frame loads only an
// http(s) address (any other scheme would run beside the page's bridge), and a page that has not loaded
// after a while gives way to the error state with a retry.
import { useEffect, useRef, useState } from 'react';
import { Box, Button, LinearProgress } from '@mui/material';
import CloudOffIcon from '@mui/icons-material/CloudOff';
import { useTranslation } from 'react-i18next';
import { useAppLinks } from '../../shared/api/hooks';
import { j6 } from '../../shared/bridge/shellBridge';
import { isHttpUrl } from '../../shared/lib/openExternal';
import { EmptyState } from '../../shared/ui/EmptyState';
import { externalLinkFrom, originOf } from './discoverMessages';

export const DISCOVER_LOAD_TIMEOUT_MS = 15_000;

type Phase = 'loading' | 'loaded' | 'failed';

/** The loading bar's percentage after `elapsedMs` of a wait that gives up at `timeoutMs`: under 90 throughout. */
export function creepingProgress(elapsedMs: number, timeoutMs: number): number {
  return 90 * (1 - Math.exp((-3 * Math.max(0, elapsedMs)) / timeoutMs));
}

export default function Discover({ loadTimeoutMs = DISCOVER_LOAD_TIMEOUT_MS }: { loadTimeoutMs?: number }) {
  const { t } = useTranslation();
  const { links } = useAppLinks();
  const url = isHttpUrl(links.discoveryUrl) ? links.discoveryUrl : null;
  const [attempt, setAttempt] = useState(0);
  const [phase, setPhase] = useState<Phase>(url ? 'loading' : 'failed');
  const [progress, setProgress] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const giveUp = useRef<ReturnType<typeof setTimeout> | null>(null);
  const done = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopTimers = () => {
    if (timer.current) clearInterval(timer.current);
    if (giveUp.current) clearTimeout(giveUp.current);
    timer.current = null;
    giveUp.current = null;
  };

  useEffect(() => {
    stopTimers();
    if (done.current) clearTimeout(done.current);
    setProgress(0);
    if (!url) {
      if (links.discoveryUrl) console.error('[Discover] Refused a frame address that is not http(s)');
      setPhase('failed');
      return;
    }
    setPhase('loading');
    // The bar creeps towards 90 % over the whole wait and reaches 100 % only when the page has loaded, so a
    // page that does not come never shows as nearly there.
    const started = Date.now();
    timer.current = setInterval(() => setProgress(creepingProgress(Date.now() - started, loadTimeoutMs)), 250);
    giveUp.current = setTimeout(() => {
      stopTimers();
      setPhase('failed');
    }, loadTimeoutMs);
    return () => {
      stopTimers();
      if (done.current) clearTimeout(done.current);
    };
  }, [url, attempt, loadTimeoutMs, links.discoveryUrl]);

  useEffect(() => {
    const allowed = url ? originOf(url) : null;
    const onMessage = (event: MessageEvent) => {
      const link = externalLinkFrom(event, allowed);
      if (!link) return;
      j6()
        .platform.openExternal(link)
        .catch((err) => console.error('[Discover] Failed to open link:', err));
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [url]);

  const onLoad = () => {
    stopTimers();
    setProgress(100);
    done.current = setTimeout(() => {
      setPhase('loaded');
      setProgress(0);
    }, 500);
  };

  if (phase === 'failed' || !url) {
    return (
      <Box sx={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center' }} data-testid="discover-failed">
        <EmptyState
          icon={<CloudOffIcon />}
          title={t('common:common.loadFailed')}
          description={t('common:common.pageUnreachable')}
          action={
            url ? (
              <Button variant="contained" sx={{ mt: 1 }} onClick={() => setAttempt((n) => n + 1)}>
                {t('common:common.retry')}
              </Button>
            ) : undefined
          }
        />
      </Box>
    );
  }

  const loading = phase === 'loading';
  return (
    <Box sx={{ position: 'relative', height: '100%', width: '100%' }}>
      {loading && (
        <Box sx={{ position: 'absolute', top: 0, left: 0, right: 0, zIndex: 1, bgcolor: 'rgba(255,255,255,0.9)', borderRadius: '8px 8px 0 0' }}>
          <LinearProgress
            variant="determinate"
            value={Math.min(progress, 100)}
            sx={{ height: 4, '& .MuiLinearProgress-bar': { transition: 'transform 0.4s ease' } }}
          />
        </Box>
      )}
      <Box
        component="iframe"
        key={`${attempt}:${url}`}
        src={url}
        title={t('nav:navigation.discover')}
        loading="lazy"
        onLoad={onLoad}
        onContextMenu={(e: React.MouseEvent) => e.preventDefault()}
        sx={{ border: 0, width: '100%', height: '100%', borderRadius: '8px', opacity: loading ? 0.7 : 1, transition: 'opacity 0.3s', display: 'block' }}
      />
    </Box>
  );
}
