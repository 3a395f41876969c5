// The command that starts the service on this platform, shown as typed text with a button that copies it.
import { Box, IconButton, Tooltip, Typography } from '@mui/material';
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import { useTranslation } from 'react-i18next';
import { j6 } from '../../shared/bridge/shellBridge';
import { notify } from '../../shared/lib/notify';

/** The service runs as the systemd unit the service's own "install" registers. */
export const SERVICE_START_COMMAND = 'sudo systemctl start zelto';

export function ServiceStartCommand({ onDark = false }: { onDark?: boolean }) {
  const { t } = useTranslation();
  const label = t('dashboard:dashboard.serviceError.copyCommand');
  const copy = async () => {
    try {
      await j6().platform.writeClipboard(SERVICE_START_COMMAND);
      notify(t('common:messages.copySuccess'), 'success');
    } catch {
      notify(t('common:messages.copyFailed'), 'error');
    }
  };
  return (
    <Box
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 1,
        pl: 1.5,
        borderRadius: 1,
        bgcolor: onDark ? 'rgba(0, 0, 0, 0.25)' : 'action.hover',
      }}
    >
      <Typography
        component="code"
        data-testid="service-start-command"
        sx={{ flex: 1, fontFamily: 'monospace', fontSize: 14, userSelect: 'text', overflowWrap: 'anywhere' }}
      >
        {SERVICE_START_COMMAND}
      </Typography>
      <Tooltip disableInteractive title={label}>
        <IconButton aria-label={label} onClick={() => void copy()} sx={{ color: 'inherit' }}>
          <ContentCopyIcon fontSize="small" />
        </IconButton>
      </Tooltip>
    </Box>
  );
}
