// Reseller card: level, commissions, progress and wallet figures; for other users a promotion of the programme.
import { useEffect, useState, type ReactNode } from 'react';
import { Avatar, Box, Button, Card, Chip, CircularProgress, Divider, LinearProgress, Typography } from '@mui/material';
import TrendingUpIcon from '@mui/icons-material/TrendingUp';
import EmojiEventsIcon from '@mui/icons-material/EmojiEvents';
import MonetizationOnIcon from '@mui/icons-material/MonetizationOn';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { useAppLinks } from '../../shared/api/hooks';
import type { RetailerStats, Wallet } from '../../shared/api/types';
import { openExternal } from '../../shared/lib/openExternal';
import { formatCents } from '../../shared/lib/money';
import { levelLook, upgradeHint } from './retailerLevels';

const openInBrowser = (url: string) => void openExternal(url, '[RetailerStatsCard] Failed to open URL:');

function Tile({ label, children, onClick }: { label: string; children: ReactNode; onClick?: () => void }) {
  return (
    <Box
      onClick={onClick}
      role={onClick ? 'button' : undefined}
      sx={{ flex: 1, p: 1.5, borderRadius: 2, bgcolor: 'action.hover', textAlign: 'center', cursor: onClick ? 'pointer' : 'default', minWidth: 0 }}
    >
      <Typography variant="caption" color="text.secondary" sx={{ display: 'block' }}>
        {label}
      </Typography>
      <Typography sx={{ fontWeight: 700 }}>{children}</Typography>
    </Box>
  );
}

function LevelPanel({ stats }: { stats: RetailerStats }) {
  const { t } = useTranslation();
  const look = levelLook(stats.level);
  const next = stats.nextLevel ? levelLook(stats.nextLevel) : null;
  const nextColor = stats.nextLevel && stats.nextLevel >= 1 && stats.nextLevel <= 4 ? next!.color : undefined;
  const hint = upgradeHint(stats);
  return (
    <Box sx={{ p: 2, borderRadius: 2, bgcolor: `${look.color}14`, border: `1px solid ${look.color}33`, display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5 }}>
        <Avatar sx={{ bgcolor: look.color }}>
          <EmojiEventsIcon />
        </Avatar>
        <Box sx={{ flex: 1 }}>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
            <Typography sx={{ fontWeight: 700 }}>{t(look.nameKey)}</Typography>
            <Chip size="small" label={`L${stats.level}`} sx={{ bgcolor: look.color, color: '#fff', fontWeight: 700 }} />
          </Box>
          <Typography variant="body2" color="text.secondary">
            {t('retailer:retailerStats.paidUsers')}: {stats.paidUserCount ?? 0}
          </Typography>
        </Box>
      </Box>
      <Box sx={{ display: 'flex', gap: 1 }}>
        <Tile label={t('retailer:retailerStats.firstOrderCommission')}>{stats.firstOrderPercent ?? 0}%</Tile>
        <Tile label={t('retailer:retailerStats.renewalCommission')}>
          {(stats.renewalPercent ?? 0) > 0 ? `${stats.renewalPercent}%` : t('retailer:retailerStats.noRenewalCommission')}
        </Tile>
      </Box>
      {next ? (
        <Box>
          <Box sx={{ display: 'flex', justifyContent: 'space-between' }}>
            <Typography variant="body2">
              {t('retailer:retailerStats.nextLevel')}: {t(next.nameKey)}
            </Typography>
            <Typography variant="body2">{stats.progressPercent ?? 0}%</Typography>
          </Box>
          <LinearProgress
            variant="determinate"
            value={Math.max(0, Math.min(100, stats.progressPercent ?? 0))}
            sx={{ height: 6, borderRadius: 3, my: 0.5, ...(nextColor ? { '& .MuiLinearProgress-bar': { bgcolor: nextColor } } : {}) }}
          />
          {hint && (
            <Typography variant="caption" color="text.secondary">
              {hint.kind === 'usersNeeded' ? t('retailer:retailerStats.usersNeeded', { count: hint.count }) : t('retailer:retailerStats.contentProofNeeded')}
            </Typography>
          )}
        </Box>
      ) : (
        <Typography variant="body2" color="success.main">
          {t('retailer:retailerStats.maxLevelReached')}
        </Typography>
      )}
    </Box>
  );
}

function ResellerContent() {
  const { t } = useTranslation();
  const { links } = useAppLinks();
  const [wallet, setWallet] = useState<Wallet | null>(null);
  const [stats, setStats] = useState<RetailerStats | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');

  useEffect(() => {
    let alive = true;
    (async () => {
      setLoading(true);
      setError('');
      try {
        const [w, s] = await Promise.all([cloud.wallet(), cloud.retailerStats()]);
        if (!alive) return;
        if (w.code === 0 && w.data) setWallet(w.data);
        if (s.code === 0 && s.data) setStats(s.data);
      } catch (err) {
        console.error('Failed to load retailer data:', err);
        if (alive) setError(t('retailer:retailerStats.loadError'));
      } finally {
        if (alive) setLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  if (loading)
    return (
      <Box sx={{ display: 'flex', justifyContent: 'center', p: 2 }}>
        <CircularProgress size={28} />
      </Box>
    );
  if (error) return <Typography color="error">{error}</Typography>;
  const openWallet = () => openInBrowser(links.walletUrl);
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      {stats && <LevelPanel stats={stats} />}
      <Divider />
      <Box sx={{ display: 'flex', gap: 1 }}>
        <Tile label={t('retailer:retailerStats.walletBalance')} onClick={openWallet}>
          {formatCents(wallet?.balance)}
        </Tile>
        <Tile label={t('retailer:retailerStats.totalCashback')} onClick={openWallet}>
          {formatCents(wallet?.totalIncome)}
        </Tile>
        <Tile label={t('retailer:retailerStats.pendingWithdraw')} onClick={openWallet}>
          {formatCents(wallet?.availableBalance)}
        </Tile>
      </Box>
      <Button fullWidth variant="contained" onClick={openWallet}>
        {t('retailer:retailerStats.viewAndManage')}
      </Button>
    </Box>
  );
}

export function RetailerStatsCard({ isRetailer }: { isRetailer: boolean }) {
  const { t } = useTranslation();
  const { links } = useAppLinks();
  if (!isRetailer) {
    return (
      <Card
        variant="outlined"
        sx={{ p: 2, border: 2, borderColor: 'primary.main', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 1, textAlign: 'center' }}
      >
        <MonetizationOnIcon color="primary" sx={{ fontSize: 40 }} />
        <Typography sx={{ fontWeight: 700 }}>{t('retailer:retailer.becomeRetailerTitle')}</Typography>
        <Typography variant="body2" color="text.secondary">
          {t('retailer:retailer.becomeRetailerDesc')}
        </Typography>
        <Button variant="contained" onClick={() => openInBrowser(links.retailerRulesUrl)}>
          {t('retailer:retailer.becomeRetailerButton')}
        </Button>
      </Card>
    );
  }
  return (
    <Card sx={{ p: 2, display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5 }}>
        <Avatar sx={{ bgcolor: 'rgba(156, 39, 176, 0.12)', color: '#9C27B0' }}>
          <TrendingUpIcon />
        </Avatar>
        <Box sx={{ flex: 1 }}>
          <Typography sx={{ fontWeight: 700 }}>{t('retailer:retailerStats.title')}</Typography>
          <Typography variant="caption" color="text.secondary">
            {t('retailer:retailerStats.subtitle')}
          </Typography>
        </Box>
        <Button size="small" onClick={() => openInBrowser(links.retailerRulesUrl)}>
          {t('invite:invite.retailerRules')}
        </Button>
      </Box>
      <ResellerContent key="reseller" />
    </Card>
  );
}
