// Troubleshooting: network repair through the service, how to start a service that is not running, the speed
// test and the way to a support ticket.
import { useEffect, useRef, useState } from 'react';
import { Alert, Box, Card, CardContent, Typography } from '@mui/material';
import BuildIcon from '@mui/icons-material/Build';
import TerminalIcon from '@mui/icons-material/Terminal';
import SupportAgentIcon from '@mui/icons-material/SupportAgent';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { j6 } from '../../shared/bridge/shellBridge';
import { fixNetworkMessageKey } from './speedTestView';
import { ServiceStartCommand } from './ServiceStartCommand';
import { SpeedTest } from './SpeedTest';
import { ActionCard, EntryCard, SupportColumn } from './SupportColumn';

const RESULT_SHOWN_MS = 5000;

function NetworkRepair() {
  const { t } = useTranslation();
  const [repairing, setRepairing] = useState(false);
  const [result, setResult] = useState<{ success: boolean; message: string } | null>(null);
  const clearTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(clearTimer.current), []);

  const repair = async () => {
    setRepairing(true);
    setResult(null);
    try {
      const answer = await j6().core.exec('fix_network');
      setResult({ success: answer.code === 0, message: t(fixNetworkMessageKey(answer.code)) });
    } catch (err) {
      console.error('Failed to fix network:', err);
      setResult({ success: false, message: t(fixNetworkMessageKey(-1)) });
    } finally {
      setRepairing(false);
      clearTimeout(clearTimer.current);
      clearTimer.current = setTimeout(() => setResult(null), RESULT_SHOWN_MS);
    }
  };

  return (
    <ActionCard
      icon={<BuildIcon />}
      iconColor="secondary"
      title={t('dashboard:troubleshooting.fixNetwork.title')}
      text={t('dashboard:troubleshooting.fixNetwork.description')}
      busy={repairing}
      busyLabel={t('dashboard:troubleshooting.fixNetwork.fixing')}
      label={t('dashboard:troubleshooting.fixNetwork.button')}
      onPress={() => void repair()}
    >
      {result && <Alert severity={result.success ? 'success' : 'error'}>{result.message}</Alert>}
    </ActionCard>
  );
}

function ServiceStartCard() {
  const { t } = useTranslation();
  return (
    <Card>
      <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
          <TerminalIcon color="warning" />
          <Typography variant="h6">{t('dashboard:troubleshooting.serviceStart.title')}</Typography>
        </Box>
        <Typography variant="body2" color="text.secondary">
          {t('dashboard:troubleshooting.serviceStart.description')}
        </Typography>
        <ServiceStartCommand />
      </CardContent>
    </Card>
  );
}

export default function FaqPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const from = (useLocation().state as { from?: string } | null)?.from;
  return (
    <SupportColumn backTo={from || '/account'}>
      <NetworkRepair />
      <ServiceStartCard />
      <SpeedTest />
      <EntryCard
        icon={<SupportAgentIcon color="primary" />}
        title={t('ticket:ticket.entryTitle')}
        text={t('ticket:ticket.entryDescription')}
        onPress={() => navigate('/submit-ticket')}
      />
    </SupportColumn>
  );
}
