import { useEffect, useState } from 'react';
import { Box, IconButton, Link } from '@mui/material';
import CampaignIcon from '@mui/icons-material/Campaign';
import CloseIcon from '@mui/icons-material/Close';
import { keyframes } from '@emotion/react';
import { useTranslation } from 'react-i18next';
import { useAppConfig } from '../../shared/api/hooks';
import type { Announcement } from '../../shared/api/types';
import { PAUSABLE_CLASS } from '../../shared/lib/motion';
import { isHttpUrl, openExternal } from '../../shared/lib/openExternal';

const TAG = '[AnnouncementBanner]';
const DISMISSED_PREFIX = 'announcement_dismissed_';

// The run starts one container width to the right (its left padding) and ends when its own
// width has passed, so it enters fully from the right edge and leaves fully past the left edge.
const scroll = keyframes`
  from { transform: translateX(0); }
  to { transform: translateX(-100%); }
`;

/** Seconds one pass of the scrolling message takes. */
export function scrollSeconds(message: string): number {
  if (!message) return 10;
  return Math.max(8, Math.ceil(message.length / 15));
}

function isDismissed(id: Announcement['id']): boolean {
  try {
    return localStorage.getItem(DISMISSED_PREFIX + id) === 'true';
  } catch {
    return false;
  }
}

export function shouldShowAnnouncement(a: Announcement | null | undefined, nowSeconds = Date.now() / 1000): boolean {
  if (!a) return false;
  if (a.expiresAt && nowSeconds > a.expiresAt) {
    console.log(`${TAG} Announcement expired:`, a.id);
    return false;
  }
  if (isDismissed(a.id)) {
    console.log(`${TAG} Announcement already dismissed:`, a.id);
    return false;
  }
  return true;
}

export function AnnouncementBanner() {
  const { t } = useTranslation();
  const { appConfig } = useAppConfig();
  const announcement = appConfig?.announcement ?? null;
  const [visible, setVisible] = useState(false);

  useEffect(() => {
    setVisible(shouldShowAnnouncement(announcement));
  }, [announcement]);

  if (!visible || !announcement) return null;
  // Only web addresses open from a notice; anything else is shown without a link.
  const link = announcement.linkUrl && isHttpUrl(announcement.linkUrl) ? announcement.linkUrl : null;
  const dismiss = () => {
    try {
      localStorage.setItem(DISMISSED_PREFIX + announcement.id, 'true');
    } catch {
      // not remembered: shown again next start
    }
    setVisible(false);
  };
  return (
    <Box
      role="region"
      aria-label="announcement"
      data-testid="announcement-banner"
      sx={{
        width: '100%',
        bgcolor: 'primary.main',
        color: 'primary.contrastText',
        px: 1,
        py: '6px',
        overflow: 'hidden',
        zIndex: 1100,
        display: 'flex',
        alignItems: 'center',
        gap: 1,
        boxSizing: 'border-box',
        flexShrink: 0,
      }}
    >
      <CampaignIcon sx={{ fontSize: 18, bgcolor: 'primary.main' }} />
      <Box sx={{ flex: 1, overflow: 'hidden', whiteSpace: 'nowrap' }}>
        <Box
          className={PAUSABLE_CLASS}
          sx={{
            display: 'inline-flex',
            gap: '12px',
            alignItems: 'center',
            pl: '100%',
            willChange: 'transform',
            animation: `${scroll} ${scrollSeconds(announcement.message)}s linear infinite`,
            '&:hover': { animationPlayState: 'paused' },
          }}
        >
          <Box component="span" sx={{ fontSize: '0.85rem', fontWeight: 500 }}>
            {announcement.message}
          </Box>
          {link && (
            <Link
              href={link}
              color="inherit"
              underline="always"
              onClick={(e) => {
                e.preventDefault();
                void openExternal(link, 'Failed to open link:');
              }}
            >
              {announcement.linkText || t('common:common.viewDetails')}
            </Link>
          )}
        </Box>
      </Box>
      <IconButton size="small" aria-label={t('common:common.close')} onClick={dismiss} sx={{ color: 'inherit', '&:hover': { bgcolor: 'primary.dark' } }}>
        <CloseIcon sx={{ fontSize: 18 }} />
      </IconButton>
    </Box>
  );
}
