import type { ReactNode } from 'react';
import { Box, Card, CardActionArea, Typography } from '@mui/material';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import type { To } from 'react-router';
import { BackButton } from '../../shared/ui/BackButton';

/** The troubleshooting pages' layout: one centred column 500 px wide, 72 px below the top. */
export function SupportColumn({ children, backTo }: { children: ReactNode; backTo: To }) {
  return (
    <Box sx={{ position: 'relative', height: '100%', overflowY: 'auto' }}>
      <BackButton to={backTo} />
      <Box sx={{ maxWidth: 500, mx: 'auto', pt: '72px', pb: 3, display: 'flex', flexDirection: 'column', gap: 2 }}>{children}</Box>
    </Box>
  );
}

/** A pressable card with an icon, a title, a text and a chevron. */
export function EntryCard({ icon, title, text, onPress }: { icon: ReactNode; title: string; text: string; onPress: () => void }) {
  return (
    <Card>
      <CardActionArea onClick={onPress} sx={{ display: 'flex', alignItems: 'center', gap: 2, p: 2, justifyContent: 'flex-start' }}>
        {icon}
        <Box sx={{ flex: 1 }}>
          <Typography sx={{ fontWeight: 600 }}>{title}</Typography>
          <Typography variant="body2" color="text.secondary">
            {text}
          </Typography>
        </Box>
        <ChevronRightIcon color="action" />
      </CardActionArea>
    </Card>
  );
}
