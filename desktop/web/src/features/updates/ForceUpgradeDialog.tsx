import { useEffect, useState } from 'react';
import { Box, Button, Dialog, DialogActions, DialogContent, Typography } from '@mui/material';
import SystemUpdateIcon from '@mui/icons-material/SystemUpdate';
import { useTranslation } from 'react-i18next';
import { useAppConfig } from '../../shared/api/hooks';
import { WEBSITE_BASE_URL } from '../../shared/api/localAppConfig';
import type { AppConfig } from '../../shared/api/types';
import { j6 } from '../../shared/bridge/shellBridge';
import { openExternal } from '../../shared/lib/openExternal';
import { cleanVersion, compareVersions, parseVersion } from './versions';

const TAG = '[ForceUpgradeDialog]';

export function installAddress(config: AppConfig | null): string {
  const links = config?.appLinks;
  if (!links) return WEBSITE_BASE_URL + '/install';
  return (links.baseURL || WEBSITE_BASE_URL) + (links.installPath || '/install');
}

/** The versions to show when the program is older than the minimum, else null. */
export function upgradeRequired(current: string, minimum: string): { current: string; minimum: string } | null {
  const c = cleanVersion(current);
  const m = cleanVersion(minimum);
  let cv, mv;
  try {
    cv = parseVersion(c);
    mv = parseVersion(m);
  } catch {
    console.warn(`${TAG} Invalid version format:`, c, m);
    return null;
  }
  if (compareVersions(cv, mv) >= 0) return null;
  console.warn(`${TAG} Upgrade required:`, c, m);
  return { current: c, minimum: m };
}

export function ForceUpgradeDialog() {
  const { t } = useTranslation();
  const { appConfig } = useAppConfig();
  const [versions, setVersions] = useState<{ current: string; minimum: string } | null>(null);
  const minClientVersion = appConfig?.minClientVersion;

  useEffect(() => {
    if (!minClientVersion) return;
    try {
      const required = upgradeRequired(j6().platform.version, minClientVersion);
      if (required) setVersions(required);
    } catch (err) {
      console.error(`${TAG} Version check failed:`, err);
    }
  }, [minClientVersion]);

  if (!versions) return null;
  return (
    <Dialog
      open
      // Neither Escape nor a click outside closes it: the program must be updated.
      onClose={() => undefined}
      fullWidth
      maxWidth="sm"
      data-testid="force-upgrade-dialog"
      aria-labelledby="force-upgrade-title"
      slotProps={{ paper: { sx: { borderRadius: '16px', m: 2, maxHeight: 'calc(100% - 32px)' } } }}
    >
      <DialogContent sx={{ textAlign: 'center', pt: 3 }}>
        <Box
          sx={{
            width: 56,
            height: 56,
            borderRadius: '50%',
            bgcolor: 'error.main',
            color: 'error.contrastText',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            mx: 'auto',
            mb: 2,
          }}
        >
          <SystemUpdateIcon sx={{ fontSize: 32 }} />
        </Box>
        <Typography id="force-upgrade-title" variant="h6" sx={{ fontWeight: 600, mb: 1.5 }}>
          {t('startup:forceUpgrade.title')}
        </Typography>
        <Typography color="text.secondary">
          {t('startup:forceUpgrade.description', { currentVersion: versions.current, minVersion: versions.minimum })}
        </Typography>
      </DialogContent>
      <DialogActions sx={{ px: 3, pb: 3 }}>
        <Button
          autoFocus
          fullWidth
          variant="contained"
          color="error"
          startIcon={<SystemUpdateIcon />}
          onClick={() => void openExternal(installAddress(appConfig), 'Failed to open download URL:')}
        >
          {t('startup:forceUpgrade.downloadButton')}
        </Button>
      </DialogActions>
    </Dialog>
  );
}
