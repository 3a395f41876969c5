import { Alert, Snackbar } from '@mui/material';
import { Navigate, Route, Routes } from 'react-router';
import { isFeatureEnabled } from '../shared/api/localAppConfig';
import { useAlertStore } from '../shared/stores/alertStore';
import { LoginDialog } from '../features/auth/LoginDialog';
import { ForceUpgradeDialog } from '../features/updates/ForceUpgradeDialog';
import { AppLayout } from './AppLayout';
import { guarded, pageRoutes, tabScreens } from './routes';

function GlobalSnackbar() {
  const { open, message, severity, duration, hideAlert } = useAlertStore();
  return (
    <Snackbar open={open} autoHideDuration={duration} onClose={hideAlert} anchorOrigin={{ vertical: 'top', horizontal: 'center' }}>
      <Alert severity={severity} onClose={hideAlert} variant="filled">
        {message}
      </Alert>
    </Snackbar>
  );
}

export function AppRoutes() {
  return (
    <>
      <Routes>
        <Route path="/" element={<AppLayout />}>
          {tabScreens
            .filter((tab) => isFeatureEnabled(tab.feature))
            .map((tab) => (tab.path === '/' ? <Route key="index" index element={null} /> : <Route key={tab.path} path={tab.path} element={null} />))}
          {pageRoutes
            .filter((r) => isFeatureEnabled(r.feature))
            .map((r) => (
              <Route key={r.path} path={r.path} element={guarded(r)} />
            ))}
        </Route>
        {/* The page is loaded as /index.html by some hosts; that and any unknown path go home. */}
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
      <LoginDialog />
      <ForceUpgradeDialog />
      <GlobalSnackbar />
    </>
  );
}
