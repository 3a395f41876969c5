// Chooses how long a share link stays valid.
import { useEffect, useState } from 'react';
import { Alert, List, ListItemButton, ListItemIcon, ListItemText, Popover, Radio, Typography } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { DEFAULT_SHARE_DAYS } from './useShareLink';

const choices: Array<[number, string]> = [
  [1, 'invite:invite.expiration.1day'],
  [7, 'invite:invite.expiration.7days'],
  [30, 'invite:invite.expiration.30days'],
  [365, 'invite:invite.expiration.365days'],
];

export interface ShareExpirationPickerProps {
  anchorEl: HTMLElement | null;
  open: boolean;
  onClose: () => void;
  onSelect: (days: number) => void;
  defaultDays?: number;
}

export function ShareExpirationPicker({ anchorEl, open, onClose, onSelect, defaultDays = DEFAULT_SHARE_DAYS }: ShareExpirationPickerProps) {
  const { t } = useTranslation();
  const [days, setDays] = useState(defaultDays);
  useEffect(() => {
    if (open) setDays(defaultDays);
  }, [open, defaultDays]);

  return (
    <Popover
      open={open}
      anchorEl={anchorEl}
      onClose={onClose}
      anchorOrigin={{ vertical: 'bottom', horizontal: 'center' }}
      transformOrigin={{ vertical: 'top', horizontal: 'center' }}
      slotProps={{ paper: { sx: { maxWidth: 320, p: 2 } } }}
    >
      <Typography sx={{ fontWeight: 600, mb: 1 }}>{t('invite:invite.selectExpiration')}</Typography>
      <Alert severity="info" variant="outlined" sx={{ mb: 1 }}>
        {t('invite:invite.expirationSecurityHint')}
      </Alert>
      <List dense disablePadding role="radiogroup">
        {choices.map(([value, key]) => (
          <ListItemButton
            key={value}
            role="radio"
            aria-checked={days === value}
            onClick={() => {
              setDays(value);
              onSelect(value);
              onClose();
            }}
          >
            <ListItemIcon sx={{ minWidth: 36 }}>
              <Radio size="small" checked={days === value} tabIndex={-1} disableRipple />
            </ListItemIcon>
            <ListItemText primary={t(key)} />
          </ListItemButton>
        ))}
      </List>
    </Popover>
  );
}
