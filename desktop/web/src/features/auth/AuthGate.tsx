import type { ReactNode } from 'react';
import { Box, CircularProgress, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { useAuthStore } from '../../shared/stores/authStore';

export function AuthGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const checking = useAuthStore((s) => s.isAuthChecking);
  if (!checking) return <>{children}</>;
  return (
    <Box
      sx={{
        flex: 1,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        gap: 2,
        bgcolor: 'background.default',
        height: '100%',
      }}
    >
      <CircularProgress size={60} />
      <Typography variant="h6">{t('common:common.loading')}</Typography>
    </Box>
  );
}
