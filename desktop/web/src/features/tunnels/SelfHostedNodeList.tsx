// The tunnels the service keeps. The service answers a bare array; a record with `tunnels` is read too.
import { useEffect, useState } from 'react';
import { Box, Button, Typography } from '@mui/material';
import BuildOutlinedIcon from '@mui/icons-material/BuildOutlined';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { j6 } from '../../shared/bridge/shellBridge';
import { LoadingState } from '../../shared/ui/LoadingState';
import type { SelfHostedNodeListProps } from '../../shared/ui/slots';
import { NodeRow, SectionHeader } from './NodeRow';
import { isChosenDomain, selfHostedDomain, type SimpleTunnel } from '../../shared/lib/tunnelUrl';

export function selfHostedFromAnswer(data: unknown): SimpleTunnel[] {
  if (Array.isArray(data)) return data as SimpleTunnel[];
  const tunnels = (data as { tunnels?: unknown } | null)?.tunnels;
  return Array.isArray(tunnels) ? (tunnels as SimpleTunnel[]) : [];
}

export function SelfHostedNodeList({ selectedDomain, onSelect, disabled, onTunnelsLoaded }: SelfHostedNodeListProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [tunnels, setTunnels] = useState<SimpleTunnel[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const answer = await j6().core.exec('get_self_hosted_tunnels');
        if (!alive) return;
        if (answer.code === 0 && answer.data !== undefined && answer.data !== null) {
          const list = selfHostedFromAnswer(answer.data);
          setTunnels(list);
          onTunnelsLoaded?.(list);
        }
      } catch (err) {
        console.error('Failed to fetch self-hosted tunnels:', err);
        if (alive) onTunnelsLoaded?.([]);
      } finally {
        if (alive) setLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
    // Loaded once per creation of the list.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (loading && tunnels.length === 0) return <LoadingState message={t('dashboard:dashboard.loadingNodes')} minHeight={100} />;
  if (tunnels.length === 0) return null;
  return (
    <Box component="section" aria-label={t('dashboard:dashboard.selfDeployed')}>
      <SectionHeader>
        <BuildOutlinedIcon fontSize="small" color="action" />
        <Typography variant="subtitle2" sx={{ fontWeight: 600, flex: 1 }}>
          {t('dashboard:dashboard.selfDeployed')}
        </Typography>
        <Button size="small" onClick={() => navigate('/tunnels')}>
          {t('dashboard:dashboard.manageTunnels')}
        </Button>
      </SectionHeader>
      {tunnels.map((tunnel) => {
        const domain = selfHostedDomain(tunnel);
        return (
          <NodeRow
            key={tunnel.id}
            icon={<BuildOutlinedIcon color="action" />}
            title={tunnel.name || domain}
            subtitle={domain}
            selected={isChosenDomain(domain, selectedDomain)}
            disabled={disabled}
            onPress={() => onSelect(tunnel)}
          />
        );
      })}
    </Box>
  );
}
