// The home screen: connect control, node lists, routing rule and anonymity. It changes the service's
// configuration only through the queued updater and connects with start/stop; the outcome arrives through
// the status poll.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Box, Button, IconButton } from '@mui/material';
import CloseIcon from '@mui/icons-material/Close';
import DnsOutlinedIcon from '@mui/icons-material/DnsOutlined';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { useUser } from '../../shared/api/hooks';
import { getLocalAppConfig } from '../../shared/api/localAppConfig';
import { j6 } from '../../shared/bridge/shellBridge';
import { useAlertStore } from '../../shared/stores/alertStore';
import { useAuthStore } from '../../shared/stores/authStore';
import { useLoginDialogStore } from '../../shared/stores/loginDialogStore';
import { useVPNStatus } from '../../shared/stores/useVPNStatus';
import { useAccountReset } from '../../shared/ui/AccountScope';
import { EmptyState } from '../../shared/ui/EmptyState';
import { FEEDBACK_ROOM } from '../../shared/ui/feedbackRoom';
import type { NodeListSlots } from '../../shared/ui/slots';
import { useLayoutStore } from '../../shared/stores/layoutStore';
import { useTheme } from '@mui/material';
import {
  activeTunnelAnonymity,
  activeTunnelDomain,
  buildTunnelUrl,
  chosenNode,
  cloudNodeDomain,
  parseTunnelUrl,
  selfHostedDomain,
  toSimpleTunnel,
  type CloudTunnel,
  type SimpleTunnel,
} from '../../shared/lib/tunnelUrl';
import { AdvancedSettings } from './AdvancedSettings';
import { ConnectionHeader } from './ConnectionHeader';
import { useDashboardSettingsStore } from './dashboardSettingsStore';
import { ConfigUpdater, type ServiceConfig } from './serviceConfig';
import { useServiceFailureReport } from './useServiceFailureReport';

const BANNER_KEY = 'loginBannerDismissed';

function readBannerDismissed(): boolean {
  try {
    return sessionStorage.getItem(BANNER_KEY) === 'true';
  } catch {
    return false;
  }
}

export default function Dashboard({ CloudNodeList, SelfHostedNodeList }: NodeListSlots) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const dark = useTheme().palette.mode === 'dark';
  const status = useVPNStatus();
  const { serviceState, isDisconnected, isServiceRunning, setOptimisticState } = status;
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const openLogin = useLoginDialogStore((s) => s.open);
  const showAlert = useAlertStore((s) => s.showAlert);
  const { user } = useUser();

  const [config, setConfig] = useState<ServiceConfig | null>(null);
  const configRef = useRef<ServiceConfig | null>(null);
  const [cloudNodes, setCloudNodes] = useState<CloudTunnel[]>([]);
  const [selfHosted, setSelfHosted] = useState<SimpleTunnel[]>([]);
  // The provider's nodes are the account's: the next account's list is its own answer.
  useAccountReset(() => setCloudNodes([]));
  const [bannerDismissed, setBannerDismissed] = useState(readBannerDismissed);
  const scrollRef = useRef<HTMLDivElement>(null);
  const { scrollPosition, setScrollPosition } = useDashboardSettingsStore();
  // The expanded connect control leaves the feedback button room beside it; the collapsed one does not.
  const collapsed = useLayoutStore((s) => s.connectionButtonCollapsed);

  const acceptConfig = useCallback((c: ServiceConfig) => {
    configRef.current = c;
    setConfig(c);
  }, []);

  const updater = useMemo(
    () =>
      new ConfigUpdater(
        (record) => j6().core.exec('set_config', record as Record<string, unknown>),
        () => configRef.current,
        acceptConfig,
        (message) => showAlert(message, 'error'),
      ),
    [acceptConfig, showAlert],
  );

  useEffect(() => {
    (async () => {
      try {
        const answer = await j6().core.exec('get_config');
        if (answer.code === 0 && answer.data) acceptConfig(answer.data as ServiceConfig);
      } catch (err) {
        console.error('Failed to load config:', err);
      }
    })();
  }, [acceptConfig]);

  useServiceFailureReport({ ...status, isAuthenticated, user });

  useEffect(() => {
    const area = scrollRef.current;
    if (!area) return;
    if (scrollPosition > 0) area.scrollTop = scrollPosition;
    const onScroll = () => setScrollPosition(area.scrollTop);
    area.addEventListener('scroll', onScroll, { passive: true });
    return () => area.removeEventListener('scroll', onScroll);
    // Restored once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const activeTunnel = config?.j6?.active_tunnel ?? null;
  const domain = activeTunnelDomain(activeTunnel);
  const anonymity = activeTunnelAnonymity(activeTunnel);
  // The node the control starts is the one the lists show as chosen: the stored tunnel's node, from the first
  // answer after a start as after a pick, whatever else its stored URL carries.
  const chosenCloud = isAuthenticated ? chosenNode(cloudNodes, cloudNodeDomain, activeTunnel) : undefined;
  const chosenSelfHosted = chosenCloud ? undefined : chosenNode(selfHosted, selfHostedDomain, activeTunnel);
  const hasTarget = !!chosenCloud || !!chosenSelfHosted;

  const pickCloud = async (node: CloudTunnel) => {
    if (isServiceRunning) return;
    await updater.update({ j6: { active_tunnel: toSimpleTunnel({ tunnel: node, anonymity }) } });
  };

  const pickSelfHosted = async (tunnel: SimpleTunnel) => {
    if (isServiceRunning) return;
    await updater.update({ j6: { active_tunnel: tunnel } });
  };

  const setAnonymity = (flag: boolean) => {
    if (isServiceRunning || !activeTunnel || !domain) return;
    const parsed = parseTunnelUrl(activeTunnel.url);
    void updater.update({ j6: { active_tunnel: { ...activeTunnel, url: buildTunnelUrl(parsed.domain, parsed.addrs, flag, parsed.auth) } } });
  };

  const setRule = (type: string) => {
    if (isServiceRunning) return;
    void updater.update({ proxy_rule: type });
  };

  const onToggle = async () => {
    try {
      if (isDisconnected && !hasTarget) {
        // A guest has no node to start until logging in: the press opens the log-in dialog.
        if (!isAuthenticated) openLogin({ trigger: 'connect-control' });
        else console.warn('[Dashboard] No tunnel selected');
        return;
      }
      if (serviceState !== 'disconnected') {
        console.info('[Dashboard] Stopping VPN...');
        setOptimisticState('disconnecting');
        await j6().core.stop();
      } else {
        console.info('[Dashboard] Starting VPN...');
        setOptimisticState('connecting');
        await j6().core.start();
      }
    } catch (err) {
      console.error('Connection operation failed', err);
      setOptimisticState(null);
    }
  };

  const dismissBanner = () => {
    setBannerDismissed(true);
    try {
      sessionStorage.setItem(BANNER_KEY, 'true');
    } catch {
      // the banner stays closed for this screen only
    }
  };

  const rule = config?.proxy_rule || getLocalAppConfig().features.proxyRule.defaultValue;

  return (
    <Box
      data-testid="dashboard"
      sx={{
        display: 'flex',
        flexDirection: 'column',
        height: '100%',
        minHeight: 0,
        ...(collapsed ? { pl: `${FEEDBACK_ROOM}px` } : {}),
        ...(status.isServiceFailedLongTime ? { opacity: 0.5, filter: 'grayscale(30%)', pointerEvents: 'none' } : {}),
      }}
    >
      <ConnectionHeader
        serviceState={serviceState}
        selectedTunnel={chosenCloud ?? null}
        selfHostedName={chosenSelfHosted ? chosenSelfHosted.name || selfHostedDomain(chosenSelfHosted) : undefined}
        asksLogin={!isAuthenticated && !hasTarget}
        onToggle={() => void onToggle()}
        error={status.error}
        isRetrying={status.isRetrying}
        networkAvailable={status.networkAvailable}
      />
      <Box ref={scrollRef} sx={{ flex: 1, overflowY: 'auto', minHeight: 0 }}>
        {isAuthenticated && (
          <CloudNodeList selectedDomain={domain} onSelect={(n) => void pickCloud(n)} disabled={isServiceRunning} onNodesLoaded={setCloudNodes} />
        )}
        <SelfHostedNodeList selectedDomain={domain} onSelect={(s) => void pickSelfHosted(s)} disabled={isServiceRunning} onTunnelsLoaded={setSelfHosted} />
        {!isAuthenticated && selfHosted.length === 0 && (
          <EmptyState
            icon={<DnsOutlinedIcon />}
            title={t('dashboard:dashboard.guestEmpty.title')}
            description={t('dashboard:dashboard.guestEmpty.description')}
            action={
              <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 1, mt: 1 }}>
                <Button variant="contained" size="large" onClick={() => openLogin({ trigger: 'dashboard-empty' })}>
                  {t('dashboard:dashboard.loginToGet')}
                </Button>
                <Button size="small" onClick={() => navigate('/tunnels')}>
                  {t('dashboard:dashboard.selfDeploy')}
                </Button>
              </Box>
            }
          />
        )}
      </Box>
      {!isAuthenticated && selfHosted.length > 0 && !bannerDismissed && (
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, px: 2, py: 1, bgcolor: dark ? 'rgba(0, 150, 255, 0.1)' : 'rgba(0, 150, 255, 0.08)' }}>
          <Box sx={{ flex: 1, fontSize: 14 }}>{t('dashboard:dashboard.loginBanner.message')}</Box>
          <Button size="small" variant="contained" onClick={() => openLogin({ trigger: 'dashboard-banner' })}>
            {t('common:common.login')}
          </Button>
          <Button size="small" onClick={() => navigate('/purchase')}>
            {t('dashboard:dashboard.loginBanner.viewPlans')}
          </Button>
          <IconButton size="small" aria-label={t('common:common.close')} onClick={dismissBanner}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </Box>
      )}
      <AdvancedSettings
        rule={rule}
        onRule={setRule}
        anonymity={anonymity}
        anonymityDisabled={isServiceRunning || !domain}
        onAnonymity={setAnonymity}
        isServiceRunning={isServiceRunning}
      />
    </Box>
  );
}
