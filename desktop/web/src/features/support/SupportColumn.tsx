import { cloneElement, type ReactElement, type ReactNode } from 'react';
import { Box, Button, Card, CardActionArea, CardContent, CircularProgress, Typography } from '@mui/material';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import type { To } from 'react-router';
import { BackButton } from '../../shared/ui/BackButton';
import { FEEDBACK_GUTTER } from '../../shared/ui/feedbackRoom';

/** The troubleshooting pages' layout: one centred column 500 px wide, 72 px below the top, beside the feedback
 * button's strip. */
export function SupportColumn({ children, backTo }: { children: ReactNode; backTo: To }) {
  return (
    <Box sx={{ position: 'relative', height: '100%', overflowY: 'auto' }}>
      <BackButton to={backTo} />
      <Box sx={{ pl: `${FEEDBACK_GUTTER}px` }}>
        <Box sx={{ maxWidth: 500, mx: 'auto', pt: '72px', pb: 3, display: 'flex', flexDirection: 'column', gap: 2 }}>{children}</Box>
      </Box>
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

/** A card with an action: heading, text, one full-width button that shows a spinner while `busy`. */
export function ActionCard(props: {
  icon: ReactElement;
  iconColor: 'primary' | 'secondary';
  title: string;
  text: string;
  busy: boolean;
  busyLabel: string;
  label: string;
  onPress: () => void;
  children?: ReactNode;
}) {
  const { icon, iconColor, title, text, busy, busyLabel, label, onPress, children } = props;
  return (
    <Card>
      <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
        <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
          {cloneElement(icon as ReactElement<{ color?: string }>, { color: iconColor })}
          <Typography variant="h6">{title}</Typography>
        </Box>
        <Typography variant="body2" color="text.secondary">
          {text}
        </Typography>
        <Button
          variant="contained"
          color={iconColor}
          fullWidth
          disabled={busy}
          startIcon={busy ? <CircularProgress size={18} color="inherit" /> : icon}
          onClick={onPress}
        >
          {busy ? busyLabel : label}
        </Button>
        {children}
      </CardContent>
    </Card>
  );
}
