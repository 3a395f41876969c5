// The provider's discovery page in a frame. The framed page asks us to open links by posting messages;
// only those from the frame's own origin, for http(s) addresses, are acted upon.
import { useEffect, useRef, useState } from 'react';
import { Box, LinearProgress } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useAppLinks } from '../../shared/api/hooks';
import { j6 } from '../../shared/bridge/shellBridge';
import { externalLinkFrom, originOf } from './discoverMessages';

export default function Discover() {
  const { t } = useTranslation();
  const { links } = useAppLinks();
  const url = links.discoveryUrl;
  const [loading, setLoading] = useState(true);
  const [progress, setProgress] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const done = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stop = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };

  useEffect(() => {
    setLoading(true);
    setProgress(0);
    stop();
    if (done.current) clearTimeout(done.current);
    timer.current = setInterval(() => setProgress((p) => (p < 90 ? p + Math.random() * 15 : p)), 200);
    return () => {
      stop();
      if (done.current) clearTimeout(done.current);
    };
  }, [url]);

  useEffect(() => {
    const allowed = originOf(url);
    const onMessage = (event: MessageEvent) => {
      const link = externalLinkFrom(event, allowed);
      if (!link) return;
      j6().platform.openExternal(link).catch((err) => console.error('[Discover] Failed to open link:', err));
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [url]);

  const onLoad = () => {
    stop();
    setProgress(100);
    done.current = setTimeout(() => {
      setLoading(false);
      setProgress(0);
    }, 500);
  };

  return (
    <Box sx={{ position: 'relative', height: '100%', width: '100%' }}>
      {loading && (
        <Box sx={{ position: 'absolute', top: 0, left: 0, right: 0, zIndex: 1, bgcolor: 'rgba(255,255,255,0.9)', borderRadius: '8px 8px 0 0' }}>
          <LinearProgress variant="determinate" value={Math.min(progress, 100)} sx={{ height: 4, '& .MuiLinearProgress-bar': { transition: 'transform 0.4s ease' } }} />
        </Box>
      )}
      <Box
        component="iframe"
        key={url}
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
