import type { ReactNode } from 'react';
import type { To } from 'react-router';
import { Box, Typography } from '@mui/material';
import { BackButton } from './BackButton';
import { FEEDBACK_GUTTER } from './feedbackRoom';

/** A sub-page: back button and title; the page's own content comes with its feature, beside the feedback
 * button's strip. */
export function PageFrame({ title, children, backTo }: { title: string; children?: ReactNode; backTo?: To }) {
  return (
    <Box sx={{ position: 'relative', pt: 1 }}>
      <BackButton to={backTo} />
      <Typography variant="h6" component="h1" align="center" sx={{ fontWeight: 600, lineHeight: '40px', mt: 1, mb: 2 }}>
        {title}
      </Typography>
      <Box sx={{ pl: `${FEEDBACK_GUTTER}px` }}>{children}</Box>
    </Box>
  );
}
