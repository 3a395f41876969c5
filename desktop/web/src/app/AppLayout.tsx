import { Suspense, useEffect, useRef, useState } from 'react';
import {
  BottomNavigation,
  BottomNavigationAction,
  Box,
  Divider,
  Drawer,
  Fab,
  List,
  ListItemButton,
  ListItemIcon,
  ListItemText,
  Paper,
  Toolbar,
  Tooltip,
  Typography,
} from '@mui/material';
import FeedbackIcon from '@mui/icons-material/Feedback';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { useUser } from '../shared/api/hooks';
import { getLocalAppConfig, isFeatureEnabled } from '../shared/api/localAppConfig';
import { pulseOut, useAmbientLoop } from '../shared/lib/motion';
import { FEEDBACK_BUTTON, FEEDBACK_ROOM } from '../shared/ui/feedbackRoom';
import { useAuthStore } from '../shared/stores/authStore';
import { SIDEBAR_WIDTH, useLayoutStore } from '../shared/stores/layoutStore';
import { LoginRequiredGuard } from '../features/auth/guards';
import { AnnouncementBanner } from '../features/notices/AnnouncementBanner';
import { ServiceAlertBar } from '../features/notices/ServiceAlertBar';
import { primaryNavItems, secondaryNavItems, type NavContext, type NavItem } from './navigation';
import { tabScreens } from './routes';

// The button's pulse: an orange disc behind it that grows 10 px past its edge and fades.
const FAB_SIZE = FEEDBACK_BUTTON.size;
const PULSE_MS = 2000;
const fabPulse = pulseOut((FAB_SIZE + 20) / FAB_SIZE, 0.7);

const enabled = (item: { feature?: Parameters<typeof isFeatureEnabled>[0] }) => isFeatureEnabled(item.feature);

function useNavContext(drawer: boolean): NavContext {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const { user } = useUser();
  return { isAuthenticated, isRetailer: !!user?.isRetailer, drawer };
}

function BottomBar({ pathname }: { pathname: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const ctx = useNavContext(false);
  const items = primaryNavItems.filter(enabled);
  const selected = items.findIndex((i) => i.path === pathname);
  return (
    <Paper
      elevation={8}
      data-testid="bottom-navigation"
      sx={(theme) => ({
        borderTop: `1px solid ${theme.palette.mode === 'dark' ? 'rgba(255, 255, 255, 0.12)' : 'rgba(0, 0, 0, 0.12)'}`,
        pb: 'env(safe-area-inset-bottom)',
        flexShrink: 0,
      })}
    >
      <BottomNavigation
        component="nav"
        aria-label="main navigation"
        showLabels
        value={selected === -1 ? false : selected}
        onChange={(_, index: number) => navigate(items[index].path)}
        sx={{ height: 56 }}
      >
        {items.map((item) => (
          <BottomNavigationAction
            key={item.path}
            label={t(item.labelKey(ctx))}
            icon={item.icon}
            sx={{
              minWidth: 60,
              maxWidth: 100,
              '& .MuiBottomNavigationAction-label': { fontSize: '0.7rem' },
              '&.Mui-selected .MuiBottomNavigationAction-label': { fontSize: '0.75rem', fontWeight: 700, color: 'primary.main' },
            }}
          />
        ))}
      </BottomNavigation>
    </Paper>
  );
}

function SideDrawer({ pathname }: { pathname: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const ctx = useNavContext(true);
  const isSelected = (item: NavItem, first: boolean) => (first ? pathname === '/' : pathname.startsWith(item.path));
  const renderItem = (item: NavItem, first = false) => (
    <ListItemButton key={item.path} selected={isSelected(item, first)} onClick={() => navigate(item.path)}>
      <ListItemIcon>{item.icon}</ListItemIcon>
      <ListItemText primary={t(item.labelKey(ctx))} />
    </ListItemButton>
  );
  return (
    <Drawer variant="permanent" anchor="left" data-testid="navigation-drawer">
      <Toolbar sx={{ height: 64 }}>
        <Typography variant="h6" sx={{ fontWeight: 700, color: 'primary.main' }}>
          {getLocalAppConfig().appName}
        </Typography>
      </Toolbar>
      <Divider />
      <List component="nav" aria-label="main navigation">
        {primaryNavItems.filter(enabled).map((item, i) => renderItem(item, i === 0))}
      </List>
      <Divider />
      <List>{secondaryNavItems.filter(enabled).map((item) => renderItem(item))}</List>
    </Drawer>
  );
}

function FeedbackButton() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const pulseRef = useRef<HTMLDivElement>(null);
  useAmbientLoop(pulseRef, PULSE_MS, fabPulse);
  return (
    <Box
      data-testid="feedback-button"
      sx={{
        // At its place in the screens' area, so a bar above the screens moves it down with their back buttons.
        position: 'absolute',
        left: FEEDBACK_BUTTON.left,
        top: FEEDBACK_BUTTON.top,
        zIndex: 1050,
        width: FAB_SIZE,
        height: FAB_SIZE,
        '&:hover .feedback-pulse': { display: 'none' },
        '&:hover .MuiFab-root': { transform: 'scale(1.1)' },
      }}
    >
      <Box
        ref={pulseRef}
        aria-hidden
        className="feedback-pulse"
        sx={{ position: 'absolute', inset: 0, borderRadius: '50%', bgcolor: 'rgba(245, 124, 0, 0.6)', pointerEvents: 'none', willChange: 'transform, opacity' }}
      />
      <Tooltip title={t('feedback:feedback.buttonTooltip')} placement="right">
        <Fab size="small" color="warning" aria-label={t('feedback:feedback.buttonLabel')} onClick={() => navigate('/submit-ticket?feedback=true')}>
          <FeedbackIcon />
        </Fab>
      </Tooltip>
    </Box>
  );
}

const scrollBox = { flex: 1, overflowY: 'auto', overflowX: 'hidden', minHeight: 0 } as const;

export function AppLayout() {
  const { pathname } = useLocation();
  const isDesktop = useLayoutStore((s) => s.isDesktop);
  const [visited, setVisited] = useState<Set<string>>(() => new Set());
  const currentTab = tabScreens.find((tab) => tab.path === pathname && enabled(tab));

  useEffect(() => {
    if (currentTab && !visited.has(currentTab.path)) setVisited((v) => new Set(v).add(currentTab.path));
  }, [currentTab, visited]);

  const offset = isDesktop ? SIDEBAR_WIDTH : 0;
  return (
    <Box
      sx={(theme) => ({
        display: 'flex',
        flexDirection: 'column',
        height: '100%',
        overflow: 'hidden',
        bgcolor: theme.palette.mode === 'dark' ? 'grey.900' : 'grey.100',
        pt: isDesktop ? 0 : 'env(safe-area-inset-top)',
      })}
    >
      <Box sx={{ ml: `${offset}px` }}>
        <AnnouncementBanner />
      </Box>
      <ServiceAlertBar sidebarWidth={offset} />
      {isDesktop && <SideDrawer pathname={pathname} />}
      <Box component="main" sx={{ position: 'relative', flex: 1, display: 'flex', flexDirection: 'column', minHeight: 0, ml: `${offset}px` }}>
        {tabScreens
          .filter((tab) => visited.has(tab.path) || tab === currentTab)
          .map((tab) => {
            const shown = tab === currentTab;
            const screen = (
              <Suspense fallback={null}>
                <tab.Component />
              </Suspense>
            );
            return (
              <Box
                key={tab.path}
                data-tab={tab.path}
                aria-hidden={!shown}
                sx={{
                  ...scrollBox,
                  ...(tab.noPadding ? {} : { p: 2, pb: 0.5 }),
                  // Beside the feedback button's strip; the connection screen makes its own room.
                  ...(tab.path === '/' ? {} : { pl: `${FEEDBACK_ROOM}px` }),
                  // Hidden tabs leave the flow but keep their size, so their scroll position survives.
                  ...(shown ? {} : { position: 'absolute', inset: 0, visibility: 'hidden', pointerEvents: 'none', zIndex: -1 }),
                }}
              >
                {tab.requireLogin ? <LoginRequiredGuard pagePath={tab.path}>{screen}</LoginRequiredGuard> : screen}
              </Box>
            );
          })}
        {!currentTab && (
          <Box sx={{ ...scrollBox, p: 2, pb: 0.5 }}>
            <Outlet />
          </Box>
        )}
        <FeedbackButton />
      </Box>
      {!isDesktop && <BottomBar pathname={pathname} />}
    </Box>
  );
}
