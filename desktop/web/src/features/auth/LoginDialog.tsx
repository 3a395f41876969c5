// The global log-in dialog: any screen opens it through LoginDialogStore with a reason and a message.
import { useEffect } from 'react';
import { Alert, Box, Button, Dialog, DialogActions, DialogContent, DialogTitle, Divider, IconButton, Link, Typography } from '@mui/material';
import CloseIcon from '@mui/icons-material/Close';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { useAppLinks } from '../../shared/api/hooks';
import { WEBSITE_BASE_URL } from '../../shared/api/localAppConfig';
import { openExternal } from '../../shared/lib/openExternal';
import { useLoginDialogStore } from '../../shared/stores/loginDialogStore';
import { LoginFields } from './LoginFields';
import { useLoginForm } from './useLoginForm';

function siteCaption(): string {
  try {
    return new URL(WEBSITE_BASE_URL).host;
  } catch {
    return WEBSITE_BASE_URL;
  }
}

export function LoginDialog() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { isOpen, message, close } = useLoginDialogStore();
  const { links } = useAppLinks();
  const form = useLoginForm({ onLoggedIn: () => useLoginDialogStore.getState().close() });
  const { reset } = form;

  // Every close (and the first display) starts the next opening on an empty e-mail step.
  useEffect(() => {
    if (!isOpen) reset();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen]);

  const activate = () => {
    close();
    navigate('/purchase');
  };

  return (
    <Dialog open={isOpen} onClose={close} fullWidth maxWidth="xs" aria-labelledby="login-dialog-title">
      <DialogTitle id="login-dialog-title" sx={{ pr: 6, display: 'flex', alignItems: 'center', gap: 1.5 }}>
        <img src="/icon-192x192.png" alt="Zelto" width={40} height={40} />
        <Box>
          <Typography variant="h6" component="span" sx={{ display: 'block', fontWeight: 600 }}>
            {t('auth:auth.login')}
          </Typography>
          <Typography variant="caption" color="text.secondary">
            {siteCaption()}
          </Typography>
        </Box>
        <IconButton aria-label={t('common:common.close')} onClick={close} sx={{ position: 'absolute', right: 8, top: 8 }}>
          <CloseIcon />
        </IconButton>
      </DialogTitle>
      <DialogContent>
        <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2, pt: 1 }}>
          {message && <Alert severity="info">{message}</Alert>}
          <LoginFields
            form={form}
            inline={false}
            afterEmailStep={
              <>
                <Divider>{t('common:common.or', 'OR')}</Divider>
                <Button variant="outlined" fullWidth onClick={activate}>
                  {t('auth:auth.activateService', 'Activate Service')}
                </Button>
              </>
            }
          />
        </Box>
      </DialogContent>
      <DialogActions sx={{ flexDirection: 'column', alignItems: 'stretch', gap: 1, px: 3, pb: 2 }}>
        <Box sx={{ display: 'flex', justifyContent: 'flex-end' }}>
          {form.state.step === 'email' ? (
            <Button onClick={close}>{t('common:common.later')}</Button>
          ) : (
            <Button disabled={form.state.busy} onClick={() => form.back(true)}>
              {t('common:common.back')}
            </Button>
          )}
        </Box>
        <Typography variant="caption" color="text.secondary" align="center">
          {t('auth:auth.loginAgreement')}{' '}
          <Link component="button" variant="caption" onClick={() => void openExternal(links.termsOfServiceUrl, 'Failed to open terms:')}>
            {t('auth:auth.termsOfService')}
          </Link>
        </Typography>
      </DialogActions>
    </Dialog>
  );
}
