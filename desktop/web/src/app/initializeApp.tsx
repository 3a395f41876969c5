import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import * as Sentry from '@sentry/react';
import type { i18n } from 'i18next';
import { installShellBridge } from '../shared/bridge/shellBridge';
import { initStores } from '../shared/stores/initStores';
import { Viewport } from '../shared/lib/viewport';
import { startMotionGate } from '../shared/lib/motion';
import { UpdateBanner } from '../features/updates/UpdateBanner';
import { AppRoot } from './AppRoot';
import { ErrorFallback } from './ErrorFallback';
import { showFailurePage } from './failurePage';

const TAG = '[App]';
let storesCleanup: (() => void) | null = null;

export async function initializeApp(i18nReady: Promise<i18n>): Promise<void> {
  console.log('='.repeat(60));
  console.log(`${TAG} Zelto desktop interface (platform: desktop)`);
  console.log(`${TAG} Service bridge: desktop program http plug-in -> 127.0.0.1:1777`);
  console.log('='.repeat(60));
  const root = document.getElementById('root');
  try {
    await i18nReady;
    console.log(`${TAG} Localisation ready`);
    await installShellBridge();
    console.log(`${TAG} Shell bridge installed`);
    storesCleanup = initStores();
    console.log(`${TAG} Stores started`);
    Viewport();
    startMotionGate();
    if (!root) throw new Error('Root element #root not found');
    createRoot(root).render(
      <StrictMode>
        <UpdateBanner />
        <Sentry.ErrorBoundary fallback={({ error, resetError }) => <ErrorFallback error={error} resetError={resetError} />} showDialog={false}>
          <AppRoot />
        </Sentry.ErrorBoundary>
      </StrictMode>,
    );
    console.log(`${TAG} Application rendered`);
  } catch (err) {
    console.error(`${TAG} Failed to initialize:`, err);
    if (root) showFailurePage(root, err);
    throw err;
  }
}

/** The stores live as long as the page; kept only so the clean-up is reachable when debugging. */
export function storesCleanupFn() {
  return storesCleanup;
}
