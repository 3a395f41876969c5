// Asks the user for the outcome once the payment page was opened; Escape and clicks outside do not close it.
import { Alert, Box, Button, Card, Dialog, DialogContent, DialogTitle, Divider, Typography } from '@mui/material';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import CancelIcon from '@mui/icons-material/Cancel';
import { useTranslation } from 'react-i18next';
import type { Order } from '../../shared/api/types';
import { formatCents } from '../../shared/lib/money';

export interface PaymentResultDialogProps {
  open: boolean;
  order: Order | null;
  onSuccess: () => void;
  onFail: () => void;
}

export function PaymentResultDialog({ open, order, onSuccess, onFail }: PaymentResultDialogProps) {
  const { t } = useTranslation();
  return (
    <Dialog open={open} maxWidth="xs" fullWidth>
      <DialogTitle>{t('purchase:purchase.paymentResultConfirm')}</DialogTitle>
      <DialogContent sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
        <Card variant="outlined" sx={{ p: 2, display: 'flex', flexDirection: 'column', gap: 1 }}>
          <Typography variant="body2" color="text.secondary">
            {t('purchase:purchase.orderNumber')}
          </Typography>
          <Typography sx={{ fontFamily: 'monospace', wordBreak: 'break-all' }}>{order?.uuid ?? ''}</Typography>
          <Divider />
          <Typography variant="body2" color="text.secondary">
            {t('purchase:purchase.paymentAmount')}
          </Typography>
          <Typography sx={{ fontWeight: 700 }}>{formatCents(order?.payAmount ?? 0)} USD</Typography>
        </Card>
        <Alert severity="info">{t('purchase:purchase.paymentConfirmHint')}</Alert>
        <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
          <Button fullWidth variant="contained" color="success" startIcon={<CheckCircleIcon />} onClick={onSuccess}>
            {t('purchase:purchase.paymentSuccess')}
          </Button>
          <Button fullWidth variant="outlined" color="error" startIcon={<CancelIcon />} onClick={onFail}>
            {t('purchase:purchase.paymentFailed')}
          </Button>
        </Box>
      </DialogContent>
    </Dialog>
  );
}
