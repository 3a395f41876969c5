// The account tab: brand card, membership card, settings and the log-out button.
import { useState } from 'react';
import { Box, Button, Card, Typography } from '@mui/material';
import LogoutIcon from '@mui/icons-material/Logout';
import { useTranslation } from 'react-i18next';
import { cloud, logout } from '../../shared/api/cloud';
import { useAppLinks, useUser } from '../../shared/api/hooks';
import { getLocalAppConfig, WEBSITE_BASE_URL } from '../../shared/api/localAppConfig';
import { j6 } from '../../shared/bridge/shellBridge';
import { openExternal } from '../../shared/lib/openExternal';
import { switchLanguage } from '../../shared/i18n/i18n';
import { useAuthStore } from '../../shared/stores/authStore';
import { useTheme } from '../../shared/theme/ThemeProvider';
import { emailOf } from '../../shared/lib/memberExpiry';
import { maskEmail, membershipState } from './accountRules';
import { MembershipCard } from './MembershipCard';
import { SettingsList } from './SettingsList';

const openInBrowser = (url: string) => void openExternal(url, '[Account] Failed to open URL:');

function BrandCard() {
  const { t } = useTranslation();
  const { resolvedMode } = useTheme();
  const gradient = resolvedMode === 'dark' ? 'linear-gradient(135deg, #1a237e 0%, #283593 100%)' : 'linear-gradient(135deg, #1976d2 0%, #42a5f5 100%)';
  return (
    <Card
      onClick={() => openInBrowser(WEBSITE_BASE_URL)}
      sx={{
        cursor: 'pointer',
        background: gradient,
        border: 'none',
        color: '#fff',
        textAlign: 'center',
        py: 3,
        px: 2,
        transition: 'transform 0.2s, box-shadow 0.2s',
        '&:hover': { transform: 'translateY(-2px)', boxShadow: 6 },
      }}
    >
      <Typography variant="h5" sx={{ fontWeight: 700, color: '#fff' }}>
        {getLocalAppConfig().appName}
      </Typography>
      <Typography variant="body2" sx={{ color: 'rgba(255, 255, 255, 0.85)', mt: 0.5 }}>
        {t('common:brand.slogan')}
      </Typography>
    </Card>
  );
}

export default function Account() {
  const { t, i18n } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const { user, loading, failed, isMembership, isExpired, fetchUser } = useUser();
  const { links } = useAppLinks();
  const [appVersion] = useState(() => window._j6?.platform.version ?? '');
  const [language, setLanguage] = useState(() => i18n.language || 'zh-CN');

  const state = membershipState({ isAuthenticated, loading, failed, user, isExpired });
  const email = emailOf(user?.loginIdentifies);

  const changeLanguage = async (tag: string) => {
    setLanguage(tag);
    await switchLanguage(tag);
    void j6()
      .platform.syncLocale(tag)
      .catch((err) => console.error('Failed to sync locale to native layer:', err));
    if (!useAuthStore.getState().isAuthenticated) return;
    try {
      await cloud.setLanguage(tag);
      console.log('Language preference updated on server');
    } catch (err) {
      console.error('Failed to update language preference on server:', err);
    }
  };

  const switchAccount = async () => {
    try {
      await j6().core.stop();
      await logout();
      console.log(t('common:messages.logoutSuccess'));
    } catch (err) {
      console.error(t('common:messages.logoutFailed'), err);
    }
  };

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2, pb: 2 }}>
      <BrandCard />
      <MembershipCard state={state} user={user} refresh={() => void fetchUser(true)} />
      <SettingsList
        email={email}
        maskedEmail={email ? maskEmail(email) : undefined}
        isMember={isMembership}
        language={language}
        onLanguage={(tag) => void changeLanguage(tag)}
        openWallet={() => openInBrowser(links.walletUrl)}
        version={appVersion}
      />
      {isAuthenticated && (
        <Box sx={{ display: 'flex', justifyContent: 'center' }}>
          <Button variant="outlined" color="error" startIcon={<LogoutIcon />} onClick={() => void switchAccount()}>
            {t('account:account.switchAccount')}
          </Button>
        </Box>
      )}
    </Box>
  );
}
