// window._j6: the one object through which screens reach the service (core, api) and the desktop
// program's facilities (platform). Installed once by installShellBridge and never replaced.
import { invoke, osInfo } from './native';
import { postEnvelope } from './serviceTransport';
import type { Envelope } from './envelope';
import { normalizeLanguage } from '../i18n/languages';
import { LANGUAGE_STORAGE_KEY } from '../i18n/languages';

const TAG = '[ShellBridge]';

export type OsName = 'windows' | 'macos' | 'linux' | 'ios' | 'android' | 'web';

export interface PlatformFacade {
  os: OsName;
  isDesktop: boolean;
  isMobile: boolean;
  version: string;
  openExternal(url: string): Promise<void>;
  writeClipboard(text: string): Promise<void>;
  readClipboard(): Promise<string>;
  showToast(message: string, type?: string): Promise<void>;
  exit(): Promise<void>;
  debug(message: string): void;
  warn(message: string): void;
  syncLocale(locale: string): Promise<void>;
  getLocale(): Promise<string>;
}

export interface CoreClient {
  exec(action: string, params?: Record<string, unknown>): Promise<Envelope>;
  start(): Promise<Envelope>;
  stop(): Promise<Envelope>;
  getStatus(): Promise<Envelope>;
}

export interface ApiClient {
  exec(action: string, params?: unknown): Promise<Envelope>;
}

export interface ShellBridge {
  core: CoreClient;
  api: ApiClient;
  platform: PlatformFacade;
}

declare global {
  interface Window {
    _j6?: ShellBridge;
  }
}

const DESKTOP: OsName[] = ['windows', 'macos', 'linux'];
const MOBILE: OsName[] = ['ios', 'android'];

export function mapPlatform(name: string): OsName {
  return ([...DESKTOP, ...MOBILE] as string[]).includes(name) ? (name as OsName) : 'web';
}

export const platform: PlatformFacade = {
  os: 'web',
  isDesktop: true,
  isMobile: false,
  version: '0.0.0',
  async openExternal(url) {
    await invoke('plugin:shell|open', { path: url });
  },
  async writeClipboard(text) {
    await invoke('plugin:clipboard-manager|write_text', { text });
  },
  async readClipboard() {
    return (await invoke<string | null>('plugin:clipboard-manager|read_text', {})) ?? '';
  },
  async showToast(message, type = 'info') {
    console.log(`[Toast ${type}]`, message);
  },
  async exit() {
    await invoke('plugin:process|exit', { code: 0 });
  },
  debug(message) {
    console.debug('[Zelto]', message);
  },
  warn(message) {
    console.warn('[Zelto]', message);
  },
  async syncLocale(locale) {
    try {
      await invoke('set_locale', { locale });
    } catch (err) {
      console.error(TAG, 'set_locale failed:', err);
    }
  },
  async getLocale() {
    try {
      return await invoke<string>('get_locale', {});
    } catch {
      return 'zh-CN';
    }
  },
};

export const core: CoreClient = {
  exec: (action, params) => postEnvelope('/core', action, params ?? {}),
  start: () => core.exec('start'),
  stop: () => core.exec('stop'),
  getStatus: () => core.exec('status'),
};

export const api: ApiClient = {
  exec: (action, params) => postEnvelope('/api/exec', action, params ?? null),
};

function detectPlatform() {
  const name = osInfo()?.platform;
  if (typeof name !== 'string') {
    console.warn(TAG, 'OS platform unavailable, keeping defaults');
    return;
  }
  const os = mapPlatform(name);
  if (os === 'web') console.warn(TAG, 'Unrecognised OS platform:', name);
  platform.os = os;
  platform.isDesktop = DESKTOP.includes(os);
  platform.isMobile = MOBILE.includes(os);
  console.info(TAG, `os=${platform.os} isDesktop=${platform.isDesktop} isMobile=${platform.isMobile}`);
}

async function detectVersion() {
  try {
    platform.version = await invoke<string>('plugin:app|version', {});
    console.info(TAG, 'App version:', platform.version);
  } catch (err) {
    console.warn(TAG, 'Failed to read app version:', err);
  }
}

/** The language pushed to the shell: stored choice, else the browser's, normalised. */
export function languageForShell(): string {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    stored = null;
  }
  return normalizeLanguage(stored || navigator.language || 'zh-CN');
}

export async function installShellBridge(): Promise<void> {
  detectPlatform();
  await detectVersion();
  if (!window._j6) window._j6 = { core, api, platform };
  const probe = await core.getStatus();
  if (probe.code === 0) console.info(TAG, 'Service connected');
  else console.warn(TAG, 'Service may not be running, polling will retry:', probe.code, probe.message);
  const locale = languageForShell();
  await platform.syncLocale(locale);
  console.info(TAG, 'Locale pushed to shell:', locale);
  try {
    await invoke('show_window', {});
  } catch (err) {
    console.warn(TAG, 'show_window failed:', err);
  }
  console.info(TAG, 'Bridge ready');
}

/** The bridge installed by installShellBridge (throws before that, which is a start-up bug). */
export function j6(): ShellBridge {
  if (!window._j6) throw new Error('shell bridge not installed');
  return window._j6;
}
