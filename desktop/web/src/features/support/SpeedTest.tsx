// The service's speed test (always outside the tunnel), followed by polling every 500 ms until it ends.
import { useEffect, useRef, useState } from 'react';
import { Alert, Box, Card, CardContent, Divider, IconButton, LinearProgress, Typography } from '@mui/material';
import SpeedIcon from '@mui/icons-material/Speed';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import ErrorIcon from '@mui/icons-material/Error';
import CloseIcon from '@mui/icons-material/Close';
import { useTranslation } from 'react-i18next';
import { j6 } from '../../shared/bridge/shellBridge';
import { ActionCard } from './SupportColumn';
import { formatSpeed, speedResultRows, speedStageText, type SpeedProgress, type SpeedResult, type SpeedStatus } from './speedTestView';

export const SPEED_POLL_MS = 500;

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <Box>
      <Typography variant="caption" color="text.secondary">
        {label}
      </Typography>
      <Typography sx={{ fontWeight: 600 }}>{value}</Typography>
    </Box>
  );
}

export function SpeedTest() {
  const { t } = useTranslation();
  const [testing, setTesting] = useState(false);
  const [progress, setProgress] = useState<SpeedProgress | null>(null);
  const [result, setResult] = useState<SpeedResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  const finished = useRef(false);

  const stopPolling = () => {
    if (timer.current) clearInterval(timer.current);
    timer.current = null;
  };
  useEffect(() => stopPolling, []);

  const poll = async () => {
    try {
      const answer = await j6().core.exec('get_speedtest_status');
      if (finished.current) return; // a late answer after the final one changes nothing
      if (answer.code !== 0 || !answer.data) {
        console.warn('[SpeedTest] Failed to get status:', answer.message);
        return;
      }
      const data = answer.data as SpeedStatus;
      if (data.progress) setProgress(data.progress);
      if (data.status === 'completed' || data.status === 'error') {
        finished.current = true;
        stopPolling();
        setTesting(false);
        setProgress(null);
        if (data.result) {
          setResult(data.result);
          if (!data.result.success) setError(data.result.error || t('dashboard:troubleshooting.speedtest.failed'));
        }
      }
    } catch (err) {
      console.error('[SpeedTest] Poll error:', err);
    }
  };

  const start = async () => {
    setResult(null);
    setProgress(null);
    setError(null);
    setTesting(true);
    try {
      const answer = await j6().core.exec('speedtest', { force_direct: true });
      // The bridge turns an unreachable service into code -1 rather than a thrown error.
      if (answer.code === -1) throw new Error(answer.message);
      if (answer.code !== 0) {
        setError(answer.message || t('dashboard:troubleshooting.speedtest.startFailed'));
        setTesting(false);
        return;
      }
    } catch {
      setError(t('dashboard:troubleshooting.speedtest.networkError'));
      setTesting(false);
      setProgress(null);
      return;
    }
    stopPolling();
    finished.current = false;
    timer.current = setInterval(() => void poll(), SPEED_POLL_MS);
  };

  const closeResult = () => {
    setResult(null);
    setError(null);
    setProgress(null);
  };

  if (!testing && result) {
    const rows = speedResultRows(result);
    return (
      <Card data-testid="speedtest-result">
        <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            {result.success ? <CheckCircleIcon color="success" /> : <ErrorIcon color="error" />}
            <Typography variant="h6" sx={{ flex: 1 }}>
              {result.success ? t('dashboard:troubleshooting.speedtest.complete') : t('dashboard:troubleshooting.speedtest.failed')}
            </Typography>
            <IconButton size="small" aria-label={t('common:common.close')} onClick={closeResult}>
              <CloseIcon fontSize="small" />
            </IconButton>
          </Box>
          {result.success ? (
            <>
              <Divider />
              <Box sx={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: 1.5 }}>
                <Figure label={t('dashboard:troubleshooting.speedtest.downloadSpeed')} value={`${rows.download} Mbps`} />
                <Figure label={t('dashboard:troubleshooting.speedtest.uploadSpeed')} value={`${rows.upload} Mbps`} />
                <Figure label={t('dashboard:troubleshooting.speedtest.latency')} value={rows.latency} />
                <Figure label={t('dashboard:troubleshooting.speedtest.jitter')} value={rows.jitter} />
                <Box sx={{ gridColumn: '1 / span 2' }}>
                  <Figure
                    label={t('dashboard:troubleshooting.speedtest.duration')}
                    value={`${rows.duration} ${t('dashboard:troubleshooting.speedtest.seconds')}`}
                  />
                </Box>
              </Box>
              <Divider />
              <Typography variant="caption" color="text.secondary">
                {t('dashboard:troubleshooting.speedtest.server')}: {rows.server}
              </Typography>
            </>
          ) : (
            <Alert severity="error">{t('dashboard:troubleshooting.speedtest.failed')}</Alert>
          )}
        </CardContent>
      </Card>
    );
  }

  return (
    <ActionCard
      icon={<SpeedIcon />}
      iconColor="primary"
      title={t('dashboard:troubleshooting.speedtest.title')}
      text={t('dashboard:troubleshooting.speedtest.description')}
      busy={testing}
      busyLabel={t('dashboard:troubleshooting.speedtest.testing')}
      label={t('dashboard:troubleshooting.speedtest.start')}
      onPress={() => void start()}
    >
      {error && (
        <Alert severity="error" onClose={() => setError(null)}>
          {error}
        </Alert>
      )}
      {testing && progress && (
        <Box
          data-testid="speedtest-progress"
          sx={{ border: 1, borderColor: 'divider', borderRadius: 1, p: 1.5, display: 'flex', flexDirection: 'column', gap: 1 }}
        >
          <Typography variant="body2">{speedStageText(progress, t)}</Typography>
          <LinearProgress variant="determinate" value={progress.percentage ?? 0} />
          <Typography variant="caption" color="text.secondary">
            {`${progress.percentage ?? 0}%`}
            {(progress.current_speed ?? 0) > 0 && ` · ${t('dashboard:troubleshooting.speedtest.currentSpeed')}: ${formatSpeed(progress.current_speed)} Mbps`}
          </Typography>
        </Box>
      )}
    </ActionCard>
  );
}
