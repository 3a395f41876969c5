// Node management: self-deployment is announced; guests are invited to log in for cloud nodes.
import { Box, Button, Card, CardContent, Chip, Typography, useTheme } from '@mui/material';
import CodeIcon from '@mui/icons-material/Code';
import CloudIcon from '@mui/icons-material/Cloud';
import { useTranslation } from 'react-i18next';
import { useAuthStore } from '../../shared/stores/authStore';
import { useLoginDialogStore } from '../../shared/stores/loginDialogStore';
import { PageFrame } from '../../shared/ui/PageFrame';

const GREEN_TINT = { bgcolor: 'rgba(76, 175, 80, 0.08)', border: '1px solid rgba(76, 175, 80, 0.2)' };

export default function TunnelsPage() {
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === 'dark';
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const openLogin = useLoginDialogStore((s) => s.open);
  const disc = (size: number, color: string) => ({
    width: size,
    height: size,
    borderRadius: '50%',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    mx: 'auto',
    bgcolor: color,
  });
  return (
    <PageFrame title={t('dashboard:tunnels.title')}>
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2, maxWidth: 500, mx: 'auto' }}>
        <Card
          elevation={0}
          sx={{
            textAlign: 'center',
            bgcolor: dark ? 'rgba(0, 212, 255, 0.05)' : 'rgba(0, 150, 255, 0.04)',
            border: `1px solid ${dark ? 'rgba(0, 212, 255, 0.2)' : 'rgba(0, 150, 255, 0.15)'}`,
          }}
        >
          <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5, alignItems: 'center' }}>
            <Box sx={disc(56, 'rgba(0, 150, 255, 0.12)')}>
              <CodeIcon color="info" />
            </Box>
            <Typography variant="h6">{t('dashboard:tunnels.selfDeploy.title')}</Typography>
            <Typography variant="body2" color="text.secondary">
              {t('dashboard:tunnels.selfDeploy.description')}
            </Typography>
            <Chip label={t('dashboard:tunnels.selfDeploy.comingSoon')} sx={{ bgcolor: '#FFC107', color: 'rgba(0,0,0,0.87)' }} size="small" />
            <Typography variant="caption" color="text.secondary" sx={{ fontStyle: 'italic' }}>
              {t('dashboard:tunnels.selfDeploy.openSourceNote')}
            </Typography>
          </CardContent>
        </Card>
        {isAuthenticated ? (
          <Card elevation={0} sx={GREEN_TINT}>
            <CardContent sx={{ display: 'flex', alignItems: 'center', gap: 1.5 }}>
              <CloudIcon color="success" />
              <Typography variant="body2">{t('dashboard:tunnels.cloudNodes.usingCloud')}</Typography>
            </CardContent>
          </Card>
        ) : (
          <Card elevation={0} sx={{ ...GREEN_TINT, textAlign: 'center' }}>
            <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5, alignItems: 'center' }}>
              <Box sx={disc(48, 'rgba(76, 175, 80, 0.15)')}>
                <CloudIcon color="success" />
              </Box>
              <Typography variant="h6">{t('dashboard:tunnels.cloudNodes.title')}</Typography>
              <Typography variant="body2" color="text.secondary">
                {t('dashboard:tunnels.cloudNodes.description')}
              </Typography>
              <Button variant="contained" onClick={() => openLogin({ trigger: 'tunnels-page', message: t('dashboard:tunnels.loginToSync') })}>
                {t('common:common.login')}
              </Button>
            </CardContent>
          </Card>
        )}
      </Box>
    </PageFrame>
  );
}
