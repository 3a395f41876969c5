// Settings compiled into this build of the interface.
export interface LocalAppConfig {
  appName: string;
  features: {
    invite: boolean;
    discover: boolean;
    memberManagement: boolean;
    proHistory: boolean;
    feedback: boolean;
    deviceInstall: boolean;
    updateLoginEmail: boolean;
    proxyRule: { visible: boolean; defaultValue: string };
  };
}

export type FeatureFlag = Exclude<keyof LocalAppConfig['features'], 'proxyRule'>;

const localAppConfig: LocalAppConfig = {
  appName: 'Zelto',
  features: {
    invite: true,
    discover: true,
    memberManagement: true,
    proHistory: true,
    feedback: true,
    deviceInstall: true,
    updateLoginEmail: true,
    proxyRule: { visible: true, defaultValue: 'lightweight' },
  },
};

export function getLocalAppConfig(): LocalAppConfig {
  return localAppConfig;
}

export function isFeatureEnabled(flag: FeatureFlag | undefined): boolean {
  return flag === undefined || localAppConfig.features[flag];
}

/** The web site's base address when the cloud's configuration gives none (a build setting). */
export const WEBSITE_BASE_URL: string = import.meta.env.VITE_WEBSITE_BASE_URL || 'https://www.zelto.example';
