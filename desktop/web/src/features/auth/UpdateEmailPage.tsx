// Binding an e-mail address to the account, or changing it, with a code mailed to the new address.
import { useEffect, useState, type FormEvent } from 'react';
import { Alert, AlertTitle, Box, Button, Card, CardContent, TextField } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import { PageFrame } from '../../shared/ui/PageFrame';
import { EmailTextField } from '../../shared/ui/EmailTextField';

export default function UpdateEmailPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [sending, setSending] = useState(false);
  const [codeSent, setCodeSent] = useState(false);
  const [countdown, setCountdown] = useState(0);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setInterval(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => clearInterval(timer);
  }, [countdown > 0]); // eslint-disable-line react-hooks/exhaustive-deps

  const sendCode = async () => {
    setError('');
    setSending(true);
    try {
      const answer = await cloud.sendBindVerification(email);
      if (isCancelled(answer)) return;
      if (answer.code === 0) {
        setCodeSent(true);
        setCountdown(60);
      } else setError(t('auth:updateEmail.sendCodeFailed'));
    } finally {
      setSending(false);
    }
  };

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (submitting || !email || !code) return;
    setError('');
    setSubmitting(true);
    try {
      const answer = await cloud.updateEmail(email, code);
      if (isCancelled(answer)) return;
      if (answer.code === 0) navigate('/account', { replace: true });
      else setError(t('auth:updateEmail.setEmailFailed'));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <PageFrame title={t('auth:updateEmail.title')} backTo="/account">
      <Card>
        <CardContent component="form" onSubmit={(e: FormEvent) => void submit(e)} sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
          {error && (
            <Alert severity="error" onClose={() => setError('')}>
              {error}
            </Alert>
          )}
          {codeSent && !submitting && (
            <Alert severity="success">
              <AlertTitle>{t('auth:updateEmail.codeSentSuccess')}</AlertTitle>
              {t('auth:auth.checkSpamFolder')}
            </Alert>
          )}
          <EmailTextField
            label={t('auth:updateEmail.emailLabel')}
            placeholder={t('auth:updateEmail.emailPlaceholder')}
            required
            autoFocus
            size="small"
            disabled={submitting}
            value={email}
            onChange={setEmail}
          />
          <Box sx={{ display: 'flex', gap: 1 }}>
            <TextField
              label={t('auth:updateEmail.verificationCodeLabel')}
              placeholder={t('auth:updateEmail.verificationCodePlaceholder')}
              required
              size="small"
              fullWidth
              disabled={submitting}
              value={code}
              onChange={(e) => setCode(e.target.value)}
              slotProps={{ htmlInput: { autoComplete: 'one-time-code', inputMode: 'numeric', pattern: '[0-9]*' } }}
            />
            <Button variant="outlined" sx={{ minWidth: 120 }} disabled={sending || countdown > 0 || !email} onClick={() => void sendCode()}>
              {countdown > 0 ? t('auth:updateEmail.retryAfter', { seconds: countdown }) : t('auth:updateEmail.sendCode')}
            </Button>
          </Box>
          <Box sx={{ display: 'flex', justifyContent: 'flex-end', gap: 1 }}>
            <Button disabled={submitting} onClick={() => navigate('/account')}>
              {t('common:common.cancel')}
            </Button>
            <Button type="submit" variant="contained" disabled={submitting || !email || !code}>
              {submitting ? t('auth:updateEmail.submitting') : t('auth:updateEmail.confirmSetting')}
            </Button>
          </Box>
        </CardContent>
      </Card>
    </PageFrame>
  );
}
