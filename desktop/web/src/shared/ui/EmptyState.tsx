import type { ReactElement, ReactNode } from 'react';
import { Box, Typography } from '@mui/material';
import HistoryIcon from '@mui/icons-material/History';
import ShoppingCartOutlinedIcon from '@mui/icons-material/ShoppingCartOutlined';
import CardGiftcardIcon from '@mui/icons-material/CardGiftcard';
import DevicesIcon from '@mui/icons-material/Devices';
import { useTranslation } from 'react-i18next';

export interface EmptyStateProps {
  icon?: ReactElement;
  title: string;
  description?: string;
  action?: ReactNode;
  minHeight?: number;
}

export function EmptyState({ icon, title, description, action, minHeight = 200 }: EmptyStateProps) {
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', p: 3, gap: 1, minHeight, textAlign: 'center' }}>
      {icon && <Box sx={{ color: 'text.disabled', '& svg': { fontSize: 48 } }}>{icon}</Box>}
      <Typography variant="h6" sx={{ fontWeight: 600 }}>
        {title}
      </Typography>
      {description && (
        <Typography variant="body2" color="text.secondary" align="center">
          {description}
        </Typography>
      )}
      {action}
    </Box>
  );
}

function readyMade(icon: ReactElement, name: string) {
  return function ReadyEmptyState({ action }: { action?: ReactNode }) {
    const { t } = useTranslation();
    return (
      <EmptyState icon={icon} title={t(`common:loadingAndEmpty.${name}Title`)} description={t(`common:loadingAndEmpty.${name}Description`)} action={action} />
    );
  };
}

export const NoHistoryState = readyMade(<HistoryIcon />, 'noHistory');
export const NoPlansState = readyMade(<ShoppingCartOutlinedIcon />, 'noPlans');
export const NoInviteCodesState = readyMade(<CardGiftcardIcon />, 'noInviteCodes');
export const NoDevicesState = readyMade(<DevicesIcon />, 'noDevices');
