// The download address for other devices, with its QR code.
import { useEffect, useState } from 'react';
import { Box, Button, Card, Typography } from '@mui/material';
import DownloadIcon from '@mui/icons-material/Download';
import PhoneIphoneIcon from '@mui/icons-material/PhoneIphone';
import PhoneAndroidIcon from '@mui/icons-material/PhoneAndroid';
import ComputerIcon from '@mui/icons-material/Computer';
import LaptopMacIcon from '@mui/icons-material/LaptopMac';
import QRCode from 'qrcode';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { WEBSITE_BASE_URL } from '../../shared/api/localAppConfig';
import { j6 } from '../../shared/bridge/shellBridge';
import { useAlertStore } from '../../shared/stores/alertStore';
import { PageFrame } from '../../shared/ui/PageFrame';
import { joinInstallAddress } from './accountRules';

const platforms = [
  { name: 'iOS', color: '#007AFF', rgb: '0, 122, 255', icon: <PhoneIphoneIcon /> },
  { name: 'Android', color: '#34C759', rgb: '52, 199, 89', icon: <PhoneAndroidIcon /> },
  { name: 'Windows', color: '#0078D4', rgb: '0, 120, 212', icon: <ComputerIcon /> },
  { name: 'macOS', color: '#666666', rgb: '102, 102, 102', icon: <LaptopMacIcon /> },
];

export default function DeviceInstallPage() {
  const { t, i18n } = useTranslation();
  const showAlert = useAlertStore((s) => s.showAlert);
  const [address, setAddress] = useState(`${WEBSITE_BASE_URL}/install`);
  const [qr, setQr] = useState('');

  useEffect(() => {
    let alive = true;
    cloud
      .appConfig({})
      .then((answer) => {
        const links = answer.data?.appLinks;
        if (alive && answer.code === 0 && links?.baseURL && links.installPath) setAddress(joinInstallAddress(links.baseURL, links.installPath));
      })
      .catch((err) => console.error('Failed to load app config:', err));
    return () => {
      alive = false;
    };
  }, [i18n.language]);

  useEffect(() => {
    let alive = true;
    QRCode.toDataURL(address, { width: 200, margin: 2, color: { dark: '#1976d2', light: '#FFFFFF' } })
      .then((url) => alive && setQr(url))
      .catch((err) => console.error(t('common:common.error'), err));
    return () => {
      alive = false;
    };
  }, [address, i18n.language]); // eslint-disable-line react-hooks/exhaustive-deps

  const copy = async () => {
    try {
      await j6().platform.writeClipboard(address);
      showAlert(t('common:messages.copySuccess'), 'success');
    } catch {
      showAlert(t('common:messages.copyFailed'), 'error');
    }
  };

  return (
    <PageFrame title={t('purchase:deviceInstall.title')} backTo="/account">
      <Card sx={{ p: 2, display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 2, textAlign: 'center' }}>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
          <DownloadIcon color="primary" />
          <Typography variant="h6" sx={{ fontWeight: 600 }}>
            {t('purchase:deviceInstall.title')}
          </Typography>
        </Box>
        <Typography variant="body2" color="text.secondary">
          {t('purchase:deviceInstall.platformSupport')}
        </Typography>
        <Box sx={{ display: 'grid', gridTemplateColumns: 'repeat(4, 1fr)', gap: 1, width: '100%' }}>
          {platforms.map((p) => (
            <Box
              key={p.name}
              sx={{
                aspectRatio: '1 / 1',
                borderRadius: 2,
                display: 'flex',
                flexDirection: 'column',
                alignItems: 'center',
                justifyContent: 'center',
                gap: 0.5,
                color: p.color,
                bgcolor: `rgba(${p.rgb}, 0.1)`,
                border: `1px solid rgba(${p.rgb}, 0.2)`,
              }}
            >
              {p.icon}
              <Typography variant="caption" sx={{ fontWeight: 600 }}>
                {p.name}
              </Typography>
            </Box>
          ))}
        </Box>
        {qr && (
          <Box>
            <Box sx={{ display: 'inline-block', p: 1, bgcolor: '#fff', borderRadius: 2 }}>
              <img src={qr} alt={t('common:common.download')} width={140} height={140} style={{ borderRadius: 6, display: 'block' }} />
            </Box>
            <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
              {t('purchase:deviceInstall.scanToDownload')}
            </Typography>
          </Box>
        )}
        <Box
          sx={{ width: '100%', p: 1, border: '1px dashed', borderColor: 'divider', borderRadius: 1, fontFamily: 'monospace', wordBreak: 'break-all' }}
          data-testid="install-address"
        >
          {address}
        </Box>
        <Button fullWidth variant="contained" onClick={() => void copy()}>
          {t('purchase:deviceInstall.copyDownloadLink')}
        </Button>
        <Box>
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
            {t('purchase:deviceInstall.multiDeviceSync')}
          </Typography>
          <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
            {t('purchase:deviceInstall.contactSupport')}
          </Typography>
        </Box>
      </Card>
    </PageFrame>
  );
}
