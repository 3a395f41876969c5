// The settings rows of the account screen.
import type { ReactNode } from 'react';
import { Alert, Box, Button, Chip, Divider, List, ListItem, ListItemButton, ListItemIcon, ListItemText, MenuItem, Select } from '@mui/material';
import EmailIcon from '@mui/icons-material/Email';
import DevicesIcon from '@mui/icons-material/Devices';
import GroupIcon from '@mui/icons-material/Group';
import HistoryIcon from '@mui/icons-material/History';
import AccountBalanceWalletIcon from '@mui/icons-material/AccountBalanceWallet';
import InstallMobileIcon from '@mui/icons-material/InstallMobile';
import HelpOutlineIcon from '@mui/icons-material/HelpOutlineOutlined';
import LanguageIcon from '@mui/icons-material/Language';
import DarkModeIcon from '@mui/icons-material/DarkMode';
import LightModeIcon from '@mui/icons-material/LightMode';
import BrightnessAutoIcon from '@mui/icons-material/BrightnessAuto';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { supportedLanguages } from '../../shared/i18n/languages';
import { useTheme, type ThemeMode } from '../../shared/theme/ThemeProvider';
import { countryFlag } from '../../shared/lib/country';
import { VersionItem } from './VersionItem';

function LinkRow({ icon, text, onClick }: { icon: ReactNode; text: string; onClick: () => void }) {
  return (
    <ListItemButton onClick={onClick}>
      <ListItemIcon>{icon}</ListItemIcon>
      <ListItemText primary={text} />
      <ChevronRightIcon color="action" />
    </ListItemButton>
  );
}

function languageEntry(tag: string) {
  const entry = supportedLanguages.find((l) => l.tag === tag);
  return entry ? { country: entry.country, name: entry.nativeName } : { country: 'CN', name: supportedLanguages.find((l) => l.tag === 'zh-CN')!.nativeName };
}

function LanguageLabel({ tag }: { tag: string }) {
  const { country, name } = languageEntry(tag);
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
      {countryFlag(country)}
      <span>{name}</span>
    </Box>
  );
}

const themeIcons: Record<ThemeMode, ReactNode> = { dark: <DarkModeIcon />, light: <LightModeIcon />, system: <BrightnessAutoIcon /> };

export interface SettingsListProps {
  email?: string;
  maskedEmail?: string;
  isMember: boolean;
  language: string;
  onLanguage: (tag: string) => void;
  openWallet: () => void;
  version: string;
}

export function SettingsList({ email, maskedEmail, isMember, language, onLanguage, openWallet, version }: SettingsListProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { themeMode, setThemeMode, resolvedMode } = useTheme();
  const dark = resolvedMode === 'dark';

  const emailButton = isMember ? (
    email ? (
      <Button size="small" variant="outlined" onClick={() => navigate('/update-email')}>
        {t('account:account.modifyEmail')}
      </Button>
    ) : (
      <Button size="small" variant="contained" color="warning" onClick={() => navigate('/update-email')}>
        {t('account:account.setEmail')}
      </Button>
    )
  ) : (
    <Button size="small" variant="contained" color="error" onClick={() => navigate('/purchase')}>
      {t('account:account.proPlan')}
    </Button>
  );

  const rows: ReactNode[] = [
    <ListItem key="email" secondaryAction={emailButton} sx={{ pr: 14 }}>
      <ListItemIcon sx={{ opacity: isMember ? 1 : 0.5 }}>
        <EmailIcon />
      </ListItemIcon>
      <ListItemText
        sx={{ opacity: isMember ? 1 : 0.5 }}
        primary={
          // The row's label wraps and the chip may go to the next line, so neither is cut beside the button;
          // only an e-mail address (one long word) ends with an ellipsis.
          <Box component="span" sx={{ display: 'flex', alignItems: 'center', flexWrap: 'wrap', columnGap: 1, rowGap: 0.5, minWidth: 0 }}>
            <Box
              component="span"
              sx={maskedEmail ? { overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', maxWidth: '100%' } : { overflowWrap: 'anywhere' }}
            >
              {maskedEmail || t('account:account.loginEmail')}
            </Box>
            {!isMember && <Chip size="small" variant="outlined" color="warning" label={t('account:account.proOnly')} />}
          </Box>
        }
      />
    </ListItem>,
    isMember && !email && (
      <Box key="warning" sx={{ px: 2, pb: 1 }}>
        <Alert severity="warning" variant="outlined">
          {t('account:account.multiDeviceWarning')}
        </Alert>
      </Box>
    ),
    <LinkRow key="devices" icon={<DevicesIcon />} text={t('account:account.myDevices')} onClick={() => navigate('/devices')} />,
    <LinkRow key="members" icon={<GroupIcon />} text={t('account:account.memberManagement')} onClick={() => navigate('/member-management')} />,
    <LinkRow key="history" icon={<HistoryIcon />} text={t('account:account.paymentHistory')} onClick={() => navigate('/pro-histories?from=/account')} />,
    <LinkRow key="wallet" icon={<AccountBalanceWalletIcon />} text={t('account:account.wallet')} onClick={openWallet} />,
    <LinkRow key="install" icon={<InstallMobileIcon />} text={t('nav:layout.deviceInstall')} onClick={() => navigate('/device-install')} />,
    <LinkRow key="faq" icon={<HelpOutlineIcon />} text={t('nav:navigation.faq')} onClick={() => navigate('/faq')} />,
    <ListItem key="language">
      <ListItemIcon>
        <LanguageIcon />
      </ListItemIcon>
      <ListItemText primary={t('account:account.language')} />
      <Select
        size="small"
        value={language}
        onChange={(e) => onLanguage(String(e.target.value))}
        renderValue={(tag) => <LanguageLabel tag={String(tag)} />}
        inputProps={{ 'aria-label': t('account:account.language') }}
        sx={{ minWidth: 140 }}
      >
        {supportedLanguages.map((l) => (
          <MenuItem key={l.tag} value={l.tag}>
            <LanguageLabel tag={l.tag} />
          </MenuItem>
        ))}
      </Select>
    </ListItem>,
    <ListItem key="theme">
      <ListItemIcon>{themeIcons[themeMode]}</ListItemIcon>
      <ListItemText primary={t('account:account.theme')} />
      <Select
        size="small"
        value={themeMode}
        onChange={(e) => setThemeMode(e.target.value as ThemeMode)}
        inputProps={{ 'aria-label': t('account:account.theme') }}
        sx={{ minWidth: 140 }}
      >
        <MenuItem value="light">{t('theme:theme.light')}</MenuItem>
        <MenuItem value="dark">{t('theme:theme.dark')}</MenuItem>
        <MenuItem value="system">{t('theme:theme.system')}</MenuItem>
      </Select>
    </ListItem>,
    <VersionItem key="version" version={version} />,
  ].filter(Boolean);

  return (
    <Box
      sx={(theme) => ({
        borderRadius: 2,
        overflow: 'hidden',
        background: dark
          ? `linear-gradient(145deg, ${theme.palette.grey[800]} 0%, ${theme.palette.grey[900]} 100%)`
          : `linear-gradient(145deg, ${theme.palette.background.paper} 0%, ${theme.palette.grey[50]} 100%)`,
        border: `1px solid ${dark ? theme.palette.grey[700] : theme.palette.grey[200]}`,
      })}
    >
      <List disablePadding>
        {rows.map((row, i) => (
          <Box key={i}>
            {i > 0 && <Divider component="div" />}
            {row}
          </Box>
        ))}
      </List>
    </Box>
  );
}
