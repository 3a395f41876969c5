import { Box, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';

/** A tab screen's heading; the screen's content comes with its feature. */
export function ScreenTitle({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <Box sx={{ p: 1 }}>
      <Typography variant="h6" component="h1" sx={{ fontWeight: 600 }}>
        {t(titleKey)}
      </Typography>
    </Box>
  );
}
