import { lazy, type ComponentType, type LazyExoticComponent, type ReactElement } from 'react';
import type { FeatureFlag } from '../shared/api/localAppConfig';
import { LoginRequiredGuard, MembershipGuard } from '../features/auth/guards';
import * as pages from './routePages';

export interface TabScreen {
  path: string;
  Component: LazyExoticComponent<ComponentType>;
  noPadding?: boolean;
  requireLogin?: boolean;
  feature?: FeatureFlag;
}

export const tabScreens: TabScreen[] = [
  { path: '/', Component: lazy(() => import('./screens/Dashboard')), noPadding: true },
  { path: '/invite', Component: lazy(() => import('../features/invite/InviteHub')), requireLogin: true, feature: 'invite' },
  { path: '/discover', Component: lazy(() => import('../features/discover/Discover')), noPadding: true, feature: 'discover' },
  { path: '/account', Component: lazy(() => import('../features/account/Account')) },
];

type Guard = 'login' | 'membership';

export interface PageRoute {
  path: string;
  Component: ComponentType;
  guard?: Guard;
  feature?: FeatureFlag;
}

export const pageRoutes: PageRoute[] = [
  { path: '/purchase', Component: pages.Purchase },
  { path: '/tunnels', Component: pages.TunnelsPage },
  { path: '/service-error', Component: pages.ServiceErrorPage },
  { path: '/devices', Component: pages.DevicesPage, guard: 'login' },
  { path: '/pro-histories', Component: pages.ProHistoriesPage, guard: 'login', feature: 'proHistory' },
  { path: '/invite-codes', Component: pages.InviteCodesPage, guard: 'login', feature: 'invite' },
  { path: '/member-management', Component: pages.MemberManagement, guard: 'login', feature: 'memberManagement' },
  { path: '/device-install', Component: pages.DeviceInstallPage, feature: 'deviceInstall' },
  { path: '/faq', Component: pages.FaqPage, feature: 'feedback' },
  { path: '/submit-ticket', Component: pages.SubmitTicket, guard: 'membership', feature: 'feedback' },
  { path: '/update-email', Component: pages.UpdateEmailPage, guard: 'membership', feature: 'updateLoginEmail' },
];

export function guarded(route: PageRoute): ReactElement {
  const page = <route.Component />;
  if (route.guard === 'login') return <LoginRequiredGuard pagePath={route.path}>{page}</LoginRequiredGuard>;
  if (route.guard === 'membership') return <MembershipGuard>{page}</MembershipGuard>;
  return page;
}
