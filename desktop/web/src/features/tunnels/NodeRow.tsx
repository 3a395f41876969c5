import type { ReactNode } from 'react';
import { Box, Radio, Typography } from '@mui/material';
import { paletteFor } from '../../shared/theme/palette';
import { useTheme } from '@mui/material';

export interface NodeRowProps {
  icon: ReactNode;
  title: string;
  subtitle: string;
  selected: boolean;
  disabled: boolean;
  onPress: () => void;
  extra?: ReactNode;
}

/** One pressable node row with a radio mark; shared by the cloud and self-hosted lists. */
export function NodeRow({ icon, title, subtitle, selected, disabled, onPress, extra }: NodeRowProps) {
  const dark = useTheme().palette.mode === 'dark';
  const palette = paletteFor(dark);
  return (
    <Box
      role="radio"
      aria-checked={selected}
      aria-disabled={disabled}
      aria-label={title}
      data-testid="node-row"
      onClick={() => !disabled && onPress()}
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 1.5,
        minHeight: 64,
        px: 2,
        py: 1,
        mx: 1,
        my: 0.5,
        borderRadius: 2,
        cursor: disabled ? 'not-allowed' : 'pointer',
        opacity: disabled ? 0.6 : 1,
        bgcolor: selected ? palette.selectedBg : 'transparent',
        transition: 'transform 0.2s, background-color 0.2s',
        '&:hover': disabled ? {} : { transform: 'scale(1.01)', bgcolor: selected ? palette.selectedBg : 'action.hover' },
      }}
    >
      <Box sx={{ display: 'flex', alignItems: 'center', fontSize: 22 }}>{icon}</Box>
      <Box sx={{ flex: 1, minWidth: 0 }}>
        <Typography noWrap sx={{ fontWeight: 700 }}>
          {title}
        </Typography>
        <Typography noWrap variant="body2" color="text.secondary">
          {subtitle}
        </Typography>
      </Box>
      {extra}
      <Radio checked={selected} disabled={disabled} tabIndex={-1} size="small" sx={{ pointerEvents: 'none' }} />
    </Box>
  );
}

export function SectionHeader({ children }: { children: ReactNode }) {
  return (
    <Box sx={{ position: 'sticky', top: 0, zIndex: 1, bgcolor: 'background.default', display: 'flex', alignItems: 'center', gap: 1, px: 2, py: 1 }}>
      {children}
    </Box>
  );
}
