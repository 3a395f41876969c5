import { Box, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';

export default function InviteHub() {
  const { t } = useTranslation();
  return (
    <Box sx={{ p: 1 }}>
      <Typography variant="h6" component="h1" sx={{ fontWeight: 600 }}>
        {t('invite:invite.title')}
      </Typography>
    </Box>
  );
}
