// Shown when the service cannot be reached: likely causes, the command that starts the service and, for a
// service that is not installed, the way to reinstall. It leaves by itself once the service answers again.
import { Box, Button, Card, CardContent, Typography } from '@mui/material';
import ErrorIcon from '@mui/icons-material/Error';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import DownloadIcon from '@mui/icons-material/Download';
import TerminalIcon from '@mui/icons-material/Terminal';
import SupportAgentIcon from '@mui/icons-material/SupportAgent';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { WEBSITE_BASE_URL } from '../../shared/api/localAppConfig';
import { openExternal } from '../../shared/lib/openExternal';
import { useVPNStore } from '../../shared/stores/vpnStore';
import { ServiceStartCommand } from './ServiceStartCommand';
import { EntryCard, SupportColumn } from './SupportColumn';

export const SERVICE_ERROR_ROUTE = '/service-error';

export default function ServiceErrorPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const from = (useLocation().state as { from?: string } | null)?.from;
  // The status polls go on under this page: once the service answers again, it goes back where it came from.
  const serviceConnected = useVPNStore((s) => s.serviceConnected);
  useEffect(() => {
    if (serviceConnected) navigate(from || '/', { replace: true });
  }, [serviceConnected, from, navigate]);
  const causes = [1, 2].map((n) => ({
    title: t(`dashboard:dashboard.serviceError.reason${n}Title`),
    text: t(`dashboard:dashboard.serviceError.reason${n}Desc`),
  }));
  return (
    <SupportColumn backTo={from || '/'}>
      <Box sx={{ textAlign: 'center' }}>
        <ErrorIcon color="error" sx={{ fontSize: 64 }} />
        <Typography variant="h5" component="h1" sx={{ fontWeight: 700 }}>
          {t('dashboard:dashboard.serviceError.title')}
        </Typography>
        <Typography color="text.secondary">{t('dashboard:dashboard.serviceError.subtitle')}</Typography>
      </Box>
      <Card variant="outlined">
        <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
          {causes.map((c) => (
            <Box key={c.title} sx={{ display: 'flex', gap: 1.5 }}>
              <WarningAmberIcon color="warning" />
              <Box>
                <Typography sx={{ fontWeight: 700 }}>{c.title}</Typography>
                <Typography variant="body2" color="text.secondary">
                  {c.text}
                </Typography>
              </Box>
            </Box>
          ))}
        </CardContent>
      </Card>
      <Card sx={{ bgcolor: 'primary.main', color: 'primary.contrastText' }}>
        <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <TerminalIcon />
            <Typography sx={{ fontWeight: 700 }}>{t('dashboard:dashboard.serviceError.solutionTitle')}</Typography>
          </Box>
          <Typography variant="body2">{t('dashboard:dashboard.serviceError.solutionDesc')}</Typography>
          <ServiceStartCommand onDark />
        </CardContent>
      </Card>
      <Card variant="outlined">
        <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
          <Typography variant="body2" color="text.secondary">
            {t('dashboard:dashboard.serviceError.reinstallDesc')}
          </Typography>
          <Button
            fullWidth
            variant="outlined"
            startIcon={<DownloadIcon />}
            onClick={() => void openExternal(WEBSITE_BASE_URL + '/install', 'Failed to open install page:')}
          >
            {t('dashboard:dashboard.serviceError.downloadButton')}
          </Button>
        </CardContent>
      </Card>
      <EntryCard
        icon={<SupportAgentIcon color="primary" />}
        title={t('dashboard:dashboard.serviceError.persistentTitle')}
        text={t('dashboard:dashboard.serviceError.persistentDesc')}
        onPress={() => navigate('/faq', { state: { from: SERVICE_ERROR_ROUTE } })}
      />
    </SupportColumn>
  );
}
