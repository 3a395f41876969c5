import { initI18n } from './shared/i18n/i18n';
import { initErrorReporting } from './shared/lib/errorReporting';
import { updaterCommands } from './features/updates/useUpdater';
import { initializeApp } from './app/initializeApp';

declare global {
  interface Window {
    __updater?: typeof updaterCommands;
  }
}

const i18nReady = initI18n();
// Keep the start-up failure from surfacing twice: initializeApp reports it.
i18nReady.catch(() => undefined);

window.__updater = updaterCommands;
console.log('[useUpdater] Debug functions available: window.__updater.getStatus(), .checkNow(), .applyNow()');

initErrorReporting();

void initializeApp(i18nReady);
