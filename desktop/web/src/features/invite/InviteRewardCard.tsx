// The reward rules of an ordinary user's invite codes.
import { Box, Button, Card, Chip, CircularProgress, Typography } from '@mui/material';
import EmojiEventsIcon from '@mui/icons-material/EmojiEvents';
import ShoppingCartIcon from '@mui/icons-material/ShoppingCart';
import CheckIcon from '@mui/icons-material/Check';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import type { InviteCode } from '../../shared/api/types';
import { HighlightedText } from '../../shared/ui/LazyHighlightedText';

export function InviteRewardCard({ code, loading }: { code: InviteCode | null; loading: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const days = t('invite:invite.days');
  return (
    <Card sx={{ p: 2, display: 'flex', flexDirection: 'column', gap: 1.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <EmojiEventsIcon color="warning" />
        <Typography sx={{ fontWeight: 700, flex: 1 }}>{t('invite:invite.rewardRules')}</Typography>
        <Button size="small" variant="outlined" onClick={() => navigate('/pro-histories?type=invite_purchase_reward&from=/invite')}>
          {t('invite:invite.viewHistory')}
        </Button>
      </Box>
      <Typography variant="body2" color="text.secondary" component="div">
        <HighlightedText text={t('invite:invite.ruleDescription')} />
      </Typography>
      <Box sx={{ p: 1.5, borderRadius: 2, bgcolor: 'action.hover', display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap' }}>
        <ShoppingCartIcon color="primary" />
        <Typography sx={{ fontWeight: 600, flex: 1 }}>{t('invite:invite.purchaseReward')}</Typography>
        {loading ? (
          <CircularProgress size={16} />
        ) : (
          <Typography sx={{ fontWeight: 700 }} color="primary">{`+${code?.config?.purchaseRewardDays ?? 0} ${days}`}</Typography>
        )}
        {(code?.purchaseReward ?? 0) > 0 && (
          <Chip size="small" color="warning" icon={<CheckIcon />} label={`${t('invite:invite.earned')} ${code!.purchaseReward} ${days}`} />
        )}
      </Box>
    </Card>
  );
}
