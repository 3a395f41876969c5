// Membership card of the account screen: state chip, expiry date and the state's action.
import type { ReactElement } from 'react';
import { Box, Button, Card, Chip, CircularProgress, IconButton, Typography } from '@mui/material';
import WorkspacePremiumIcon from '@mui/icons-material/WorkspacePremium';
import ErrorOutlineIcon from '@mui/icons-material/ErrorOutlineOutlined';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import RefreshIcon from '@mui/icons-material/Refresh';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import type { User } from '../../shared/api/types';
import { formatDate } from '../../shared/lib/formatDate';
import { useLoginDialogStore } from '../../shared/stores/loginDialogStore';
import { paletteFor } from '../../shared/theme/palette';
import { useTheme } from '../../shared/theme/ThemeProvider';
import type { MembershipState } from './accountRules';

type Family = 'info' | 'warning' | 'error' | 'success';

const look: Record<Exclude<MembershipState, 'loading'>, { family: Family; icon: ReactElement; label: string }> = {
  guest: { family: 'info', icon: <WorkspacePremiumIcon />, label: 'account:account.notLoggedIn' },
  loadFailed: { family: 'warning', icon: <ErrorOutlineIcon />, label: 'common:common.loadFailed' },
  expired: { family: 'error', icon: <ErrorOutlineIcon />, label: 'nav:appBarMembership.expired' },
  member: { family: 'success', icon: <CheckCircleIcon />, label: 'nav:appBarMembership.standard' },
};

export function MembershipCard({ state, user, refresh }: { state: MembershipState; user: User | null; refresh: () => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const openLogin = useLoginDialogStore((s) => s.open);
  const { resolvedMode } = useTheme();
  const palette = paletteFor(resolvedMode === 'dark');
  if (state === 'loading') {
    return (
      <Card variant="outlined" sx={{ p: 3, display: 'flex', justifyContent: 'center', borderColor: palette.divider }}>
        <CircularProgress size={28} />
      </Card>
    );
  }

  const { family, icon, label } = look[state];
  const color = palette[family];
  const expiry = user && user.expiredAt ? formatDate(user.expiredAt) : '-';
  const action = {
    guest: (
      <Button
        variant="contained"
        fullWidth
        onClick={() => openLogin({ trigger: 'account:membership-card', message: t('account:account.loginToViewMembership') })}
      >
        {t('auth:auth.login')}
      </Button>
    ),
    loadFailed: (
      <Button variant="outlined" color="warning" fullWidth onClick={refresh}>
        {t('common:common.retry')}
      </Button>
    ),
    expired: (
      <Button variant="contained" color="error" fullWidth onClick={() => navigate('/purchase')}>
        {t('account:account.renewNow')}
      </Button>
    ),
    member: null,
  }[state];

  return (
    <Card
      variant="outlined"
      data-testid="membership-card"
      sx={{
        p: 2,
        background: `linear-gradient(135deg, ${palette[`${family}BgLight`]} 0%, ${palette[`${family}BgLighter`]} 100%)`,
        border: `1px solid ${palette[`${family}Border`]}`,
        display: 'flex',
        flexDirection: 'column',
        gap: 1.5,
      }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <WorkspacePremiumIcon sx={{ color }} />
        <Typography sx={{ fontWeight: 600, flex: 1 }}>{t('account:account.membershipStatus')}</Typography>
        <IconButton size="small" aria-label={t('common:common.refresh')} onClick={refresh}>
          <RefreshIcon fontSize="small" />
        </IconButton>
      </Box>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <Box sx={{ color, display: 'flex' }}>{icon}</Box>
        <Chip size="small" label={t(label)} sx={{ bgcolor: color, color: '#fff', fontWeight: 600 }} />
        <Typography variant="body2" color="text.secondary" sx={{ ml: 'auto' }}>
          {t('account:account.expiryDate')}: {expiry}
        </Typography>
      </Box>
      {action}
    </Card>
  );
}
