import { IconButton } from '@mui/material';
import ArrowBackIcon from '@mui/icons-material/ArrowBack';
import { useNavigate, type To } from 'react-router';
import { useTranslation } from 'react-i18next';

export function BackButton({ to, onClick }: { to?: To; onClick?: () => void }) {
  const navigate = useNavigate();
  const { t } = useTranslation();
  const press = () => {
    if (onClick) onClick();
    else if (to !== undefined) navigate(to);
    else navigate(-1);
  };
  return (
    <IconButton
      aria-label={t('common:common.back', 'Back')}
      onClick={press}
      sx={(theme) => ({
        position: 'absolute',
        left: 8,
        top: 16,
        zIndex: 10,
        transition: 'background-color 0.2s',
        backgroundColor: theme.palette.mode === 'dark' ? 'rgba(255, 255, 255, 0.08)' : 'rgba(0, 0, 0, 0.04)',
        '&:hover': { backgroundColor: theme.palette.mode === 'dark' ? 'rgba(255, 255, 255, 0.12)' : 'rgba(0, 0, 0, 0.08)' },
      })}
    >
      <ArrowBackIcon />
    </IconButton>
  );
}
