import { Box, Card, CircularProgress, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';

export function LoadingState({ message, size = 40, minHeight = 200 }: { message?: string; size?: number; minHeight?: number }) {
  const { t } = useTranslation();
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 2, minHeight }}>
      <CircularProgress size={size} thickness={4} />
      <Typography color="text.secondary">{message ?? t('common:common.loading', 'Loading...')}</Typography>
    </Box>
  );
}

export function LoadingCard({ message }: { message?: string }) {
  return (
    <Card>
      <LoadingState message={message} minHeight={300} />
    </Card>
  );
}
