// The version row. Five taps, each within 3 s of the previous one, raise the service's log level to TRACE.
import { useEffect, useRef, useState } from 'react';
import { ListItemButton, ListItemIcon, ListItemText, Typography } from '@mui/material';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import { useTranslation } from 'react-i18next';
import { j6 } from '../../shared/bridge/shellBridge';

const TAPS = 5;
const SERIES_GAP_MS = 3000;

export function VersionItem({ version }: { version: string }) {
  const { t } = useTranslation();
  const [count, setCount] = useState(0);
  const countRef = useRef(0);

  const set = (value: number) => {
    countRef.current = value;
    setCount(value);
  };

  useEffect(() => {
    if (count < 1 || count >= TAPS) return;
    const timer = setTimeout(() => set(0), SERIES_GAP_MS);
    return () => clearTimeout(timer);
  }, [count]);

  const tap = async () => {
    const next = countRef.current + 1;
    set(next);
    if (next !== TAPS) return;
    try {
      await j6().core.exec('set_log_level', { level: 'TRACE' });
      console.log('[VersionItem] TRACE logging enabled');
    } catch (err) {
      console.error('[VersionItem] Failed to enable TRACE logging:', err);
    } finally {
      set(0);
    }
  };

  return (
    <ListItemButton onClick={() => void tap()} data-testid="version-item">
      <ListItemIcon>
        <InfoOutlinedIcon />
      </ListItemIcon>
      <ListItemText primary={t('account:account.appVersion')} />
      <Typography variant="caption" color="text.secondary">
        {version}
      </Typography>
    </ListItemButton>
  );
}
