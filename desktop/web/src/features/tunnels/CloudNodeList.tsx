// The provider's nodes for a logged-in user, from the cloud through the answer cache (10 s): a load within
// 10 s of the last stored answer makes no request.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Box, IconButton, LinearProgress, Tooltip, Typography, useTheme } from '@mui/material';
import CloudOutlinedIcon from '@mui/icons-material/CloudOutlined';
import RefreshIcon from '@mui/icons-material/Refresh';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { paletteFor } from '../../shared/theme/palette';
import { LoadingState } from '../../shared/ui/LoadingState';
import type { CloudNodeListProps } from '../../shared/ui/slots';
import { countryFlag, countryName } from '../../shared/lib/country';
import { NodeRow, SectionHeader } from './NodeRow';
import { cloudNodeDomain, isChosenDomain, type CloudTunnel } from '../../shared/lib/tunnelUrl';

export const CLOUD_LIST_REFRESH_MS = 300_000;

function LoadFigure({ load }: { load: number }) {
  const dark = useTheme().palette.mode === 'dark';
  const color = load < 50 ? 'success' : load < 80 ? 'warning' : 'error';
  return (
    <Box sx={{ width: 48, textAlign: 'right' }}>
      <Typography variant="caption" color="text.secondary">
        {load}%
      </Typography>
      <LinearProgress
        variant="determinate"
        value={Math.min(load, 100)}
        color={color}
        sx={{ height: 4, borderRadius: 2, bgcolor: paletteFor(dark).progressBg }}
      />
    </Box>
  );
}

export function CloudNodeList({ selectedDomain, onSelect, disabled, onNodesLoaded }: CloudNodeListProps) {
  const { t } = useTranslation();
  const [nodes, setNodes] = useState<CloudTunnel[]>([]);
  const [loading, setLoading] = useState(true);
  const [refreshing, setRefreshing] = useState(false);
  const [loadError, setLoadError] = useState<unknown>(null);
  // The screen's latest callback, read at each load: a new callback does not start a load of its own.
  const reportNodes = useRef(onNodesLoaded);
  reportNodes.current = onNodesLoaded;

  const load = useCallback(async () => {
    setRefreshing(true);
    setLoadError(null);
    try {
      const answer = await cloud.tunnels();
      if (answer.code === 0 && answer.data) {
        const list = ((answer.data as { items?: CloudTunnel[] }).items ?? []) as CloudTunnel[];
        setNodes(list);
        reportNodes.current?.(list);
      }
    } catch (err) {
      console.error('Failed to fetch cloud tunnels:', err);
      setLoadError(err);
    } finally {
      setRefreshing(false);
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), CLOUD_LIST_REFRESH_MS);
    return () => clearInterval(timer);
  }, [load]);

  if (loading && nodes.length === 0) return <LoadingState message={t('dashboard:dashboard.loadingNodes')} minHeight={100} />;
  if (nodes.length === 0) return null;
  return (
    <Box component="section" aria-label={t('dashboard:dashboard.cloudNodes')}>
      <SectionHeader>
        <CloudOutlinedIcon fontSize="small" color="action" />
        <Typography variant="subtitle2" sx={{ fontWeight: 600 }}>
          {t('dashboard:dashboard.cloudNodes')}
        </Typography>
        {loadError !== null && (
          <Typography variant="caption" color="error">
            {t('dashboard:dashboard.refreshFailed')}
          </Typography>
        )}
        <Box sx={{ flex: 1 }} />
        <Tooltip disableInteractive title={t('dashboard:dashboard.manualRefresh')}>
          <span>
            <IconButton size="small" aria-label={t('dashboard:dashboard.manualRefresh')} disabled={refreshing} onClick={() => void load()}>
              <RefreshIcon
                fontSize="small"
                sx={refreshing ? { animation: 'zelto-spin 1s linear infinite', '@keyframes zelto-spin': { to: { transform: 'rotate(360deg)' } } } : undefined}
              />
            </IconButton>
          </span>
        </Tooltip>
      </SectionHeader>
      {nodes.map((node) => (
        <NodeRow
          key={String(node.id)}
          icon={countryFlag(node.node?.country)}
          title={node.name || node.domain}
          subtitle={countryName(node.node?.country)}
          selected={isChosenDomain(cloudNodeDomain(node), selectedDomain)}
          disabled={disabled}
          onPress={() => onSelect(node)}
          extra={typeof node.node?.load === 'number' ? <LoadFigure load={node.node.load} /> : undefined}
        />
      ))}
    </Box>
  );
}
