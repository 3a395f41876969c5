import { Box, Button, Typography } from '@mui/material';
import { useLocation, useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { isNetworkErrorCode } from '../../shared/api/errorCodes';
import { useVPNStatus } from '../../shared/stores/useVPNStatus';

function WarningTriangle() {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M8 1.5 15 14H1z" fill="#DC2626" />
      <rect x="7.25" y="5.5" width="1.5" height="5" fill="#fff" />
      <rect x="7.25" y="11.5" width="1.5" height="1.5" fill="#fff" />
    </svg>
  );
}

export function ServiceAlertBar({ sidebarWidth = 0 }: { sidebarWidth?: number }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const { isServiceFailedLongTime, error } = useVPNStatus();
  const networkError = !!error && isNetworkErrorCode(error.code);
  if (!isServiceFailedLongTime && !networkError) return null;
  const title = isServiceFailedLongTime ? t('dashboard:dashboard.serviceFailure.title') : t('dashboard:dashboard.networkError.title');
  return (
    <Box
      role="alert"
      data-testid="service-alert-bar"
      sx={{
        // In the layout's flow, above the screens: it pushes them down rather than covering their tops (the
        // back buttons of the pages under it).
        position: 'relative',
        flexShrink: 0,
        ml: `${sidebarWidth}px`,
        zIndex: 1100,
        px: 2,
        py: 1,
        minHeight: 36,
        boxSizing: 'border-box',
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'space-between',
        background: 'var(--service-alert-bg, #FEF2F2)',
        borderBottom: '1px solid var(--service-alert-border, #FECACA)',
      }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <WarningTriangle />
        <Typography sx={{ fontSize: 13, fontWeight: 500, color: 'var(--service-alert-text, #991B1B)' }}>{title}</Typography>
      </Box>
      <Button
        variant="text"
        size="small"
        onClick={() => navigate('/service-error', { state: { from: location.pathname } })}
        sx={{ fontSize: 13, minWidth: 0, p: 0, color: 'var(--service-alert-link, #DC2626)', '&:hover': { textDecoration: 'underline', background: 'none' } }}
      >
        {t('dashboard:dashboard.serviceFailure.resolve', 'Resolve')}
      </Button>
    </Box>
  );
}
