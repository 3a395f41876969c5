import { Dialog, DialogContent, DialogTitle, IconButton, Typography } from '@mui/material';
import CloseIcon from '@mui/icons-material/Close';
import { useTranslation } from 'react-i18next';
import { useLoginDialogStore } from '../../shared/stores/loginDialogStore';

// The dialog frame: it opens from the store with the opener's message. The e-mail log-in form
// itself is the log-in feature's.
export function LoginDialog() {
  const { t } = useTranslation();
  const { isOpen, message, close } = useLoginDialogStore();
  return (
    <Dialog open={isOpen} onClose={close} fullWidth maxWidth="xs" aria-labelledby="login-dialog-title">
      <DialogTitle id="login-dialog-title" sx={{ pr: 6 }}>
        {t('auth:auth.loginOrRegister')}
        <IconButton aria-label={t('common:common.close')} onClick={close} sx={{ position: 'absolute', right: 8, top: 8 }}>
          <CloseIcon />
        </IconButton>
      </DialogTitle>
      <DialogContent>
        <img src="/icon-192x192.png" alt="" width={64} height={64} style={{ display: 'block', margin: '0 auto 16px' }} />
        {message && <Typography align="center">{message}</Typography>}
      </DialogContent>
    </Dialog>
  );
}
