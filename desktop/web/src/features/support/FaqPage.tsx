// Troubleshooting: network repair through the service, the security-software guide, the speed test and
// the way to a support ticket.
import { useEffect, useRef, useState } from 'react';
import { Alert } from '@mui/material';
import BuildIcon from '@mui/icons-material/Build';
import ShieldIcon from '@mui/icons-material/Shield';
import SupportAgentIcon from '@mui/icons-material/SupportAgent';
import { useTranslation } from 'react-i18next';
import { useLocation, useNavigate } from 'react-router';
import { useAppLinks } from '../../shared/api/hooks';
import { j6 } from '../../shared/bridge/shellBridge';
import { openExternal } from '../../shared/lib/openExternal';
import { fixNetworkMessageKey } from './speedTestView';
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

export default function FaqPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const from = (useLocation().state as { from?: string } | null)?.from;
  const { links } = useAppLinks();
  return (
    <SupportColumn backTo={from || '/account'}>
      <NetworkRepair />
      <EntryCard
        icon={<ShieldIcon color="warning" />}
        title={t('dashboard:troubleshooting.securitySoftware.title')}
        text={t('dashboard:troubleshooting.securitySoftware.description')}
        onPress={() => void openExternal(links.securitySoftwareHelpUrl, 'Failed to open guide:')}
      />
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
