// The log-in form without the dialog frame, for the purchase screen's guests.
import { useState } from 'react';
import { Alert, AlertTitle, Box } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { getCookie } from '../../shared/lib/emailRules';
import type { InlineLoginProps } from '../../shared/ui/slots';
import { LoginFields } from './LoginFields';
import { useLoginForm } from './useLoginForm';

export const INVITE_COOKIE = 'zelto_invite_code';
const REFERRAL_REWARD_DAYS = 3;

export function InlineLogin({ onLoginSuccess }: InlineLoginProps) {
  const { t } = useTranslation();
  const [cookieCode] = useState(() => getCookie(INVITE_COOKIE) || '');
  const form = useLoginForm({ log: true, onLoggedIn: onLoginSuccess, initialInviteCode: cookieCode });
  const showReward = !!cookieCode && form.state.step === 'code' && !form.state.activated;
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
      {showReward && (
        <Alert severity="success">
          <AlertTitle>{t('purchase:purchase.inviteRewardTitle')}</AlertTitle>
          {t('purchase:purchase.inviteRewardDesc', { days: REFERRAL_REWARD_DAYS })}
        </Alert>
      )}
      <LoginFields form={form} inline />
    </Box>
  );
}
