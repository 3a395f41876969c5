import { Box, Card, CardContent, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useVPNStatus } from '../../shared/stores/useVPNStatus';

// The connection screen's frame: the product name and the service state as the poller reports it.
export default function Dashboard() {
  const { t } = useTranslation();
  const { serviceState } = useVPNStatus();
  return (
    <Box sx={{ p: 2, display: 'flex', flexDirection: 'column', gap: 2, pt: 8 }}>
      <Typography variant="h5" component="h1" align="center" sx={{ fontWeight: 700 }}>
        {t('common:brand.name')}
      </Typography>
      <Card>
        <CardContent>
          <Typography data-testid="connection-state" align="center" variant="h6">
            {t(`common:status.${serviceState}`, serviceState)}
          </Typography>
        </CardContent>
      </Card>
    </Box>
  );
}
