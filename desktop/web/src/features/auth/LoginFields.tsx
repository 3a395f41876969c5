// The fields and buttons of both log-in forms; the dialog and the inline form differ only in their frame.
import type { ReactNode } from 'react';
import { Alert, Box, Button, CircularProgress, InputAdornment, TextField, Typography } from '@mui/material';
import EmailIcon from '@mui/icons-material/Email';
import { useTranslation } from 'react-i18next';
import { INVITE_CODE_MAX, type useLoginForm } from './useLoginForm';

export function LoginFields({ form, inline, afterEmailStep }: { form: ReturnType<typeof useLoginForm>; inline: boolean; afterEmailStep?: ReactNode }) {
  const { t } = useTranslation();
  const { state } = form;
  const spinner = <CircularProgress size={20} color="inherit" />;
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
      {state.error && (
        <Alert severity="error" onClose={form.clearError}>
          {state.error}
        </Alert>
      )}
      {state.step === 'email' ? (
        <>
          <TextField
            label={t('auth:auth.email')}
            placeholder={t('auth:auth.emailPlaceholder')}
            type={inline ? 'text' : 'email'}
            autoFocus
            fullWidth
            value={state.email}
            disabled={state.busy}
            onChange={(e) => form.setEmail(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void form.requestCode();
            }}
            slotProps={{
              htmlInput: { autoComplete: 'email', autoCapitalize: 'none', autoCorrect: 'off', spellCheck: false },
              input: {
                startAdornment: (
                  <InputAdornment position="start">
                    <EmailIcon />
                  </InputAdornment>
                ),
              },
            }}
          />
          <Button variant="contained" size="large" fullWidth disabled={!form.canSend} onClick={() => void form.requestCode()}>
            {state.busy ? spinner : t('auth:auth.sendCode')}
          </Button>
          {afterEmailStep}
        </>
      ) : (
        <>
          {!state.activated && <Alert severity="info">{t('auth:auth.inviteCodeOptional')}</Alert>}
          <Box>
            <Typography variant="body2">{t('auth:auth.codeSentTo', { email: state.email })}</Typography>
            <Typography variant="caption" color="text.secondary">
              {t('auth:auth.checkSpamFolder')}
            </Typography>
          </Box>
          <Box sx={{ display: 'flex', gap: 1, alignItems: 'flex-start' }}>
            <TextField
              label={t('auth:auth.verificationCode')}
              placeholder={t('auth:auth.codePlaceholder')}
              autoFocus
              fullWidth
              value={state.code}
              disabled={state.busy}
              onChange={(e) => form.setCode(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void form.login();
              }}
              slotProps={{ htmlInput: { autoComplete: 'one-time-code', inputMode: 'numeric', pattern: '[0-9]*' } }}
            />
            <Button
              variant="outlined"
              sx={{ minWidth: 80, height: 56 }}
              disabled={state.busy || state.countdown > 0}
              onClick={() => void form.requestCode(true)}
            >
              {state.countdown > 0 ? `${state.countdown}s` : t('auth:auth.resend')}
            </Button>
          </Box>
          {!state.activated && (
            <TextField
              label={t('auth:auth.inviteCode')}
              placeholder={t('auth:auth.inviteCodePlaceholder')}
              fullWidth
              value={state.inviteCode}
              disabled={state.busy}
              onChange={(e) => form.setInviteCode(e.target.value)}
              slotProps={{
                htmlInput: {
                  maxLength: INVITE_CODE_MAX,
                  style: { textTransform: 'uppercase', letterSpacing: '0.1em' },
                  ...(inline ? { autoCapitalize: 'characters', autoComplete: 'off' } : {}),
                },
              }}
            />
          )}
          <Button variant="contained" size="large" fullWidth disabled={state.busy || !state.code} onClick={() => void form.login()}>
            {state.busy ? spinner : t('auth:auth.verify')}
          </Button>
          {inline && (
            <Button fullWidth disabled={state.busy} onClick={() => form.back(false)}>
              {t('common:common.back')}
            </Button>
          )}
        </>
      )}
    </Box>
  );
}
