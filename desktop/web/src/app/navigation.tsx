import type { ReactElement } from 'react';
import HomeIcon from '@mui/icons-material/Home';
import ShoppingCartIcon from '@mui/icons-material/ShoppingCart';
import CardGiftcardIcon from '@mui/icons-material/CardGiftcard';
import ExploreIcon from '@mui/icons-material/Explore';
import PersonIcon from '@mui/icons-material/Person';
import DevicesIcon from '@mui/icons-material/Devices';
import HistoryIcon from '@mui/icons-material/History';
import HelpOutlineIcon from '@mui/icons-material/HelpOutlineOutlined';
import type { FeatureFlag } from '../shared/api/localAppConfig';

export interface NavContext {
  isAuthenticated: boolean;
  isRetailer: boolean;
  drawer: boolean;
}

export interface NavItem {
  path: string;
  labelKey: (ctx: NavContext) => string;
  icon: ReactElement;
  feature?: FeatureFlag;
}

export const primaryNavItems: NavItem[] = [
  { path: '/', labelKey: () => 'nav:navigation.dashboard', icon: <HomeIcon /> },
  {
    path: '/purchase',
    labelKey: (c) => (c.drawer || c.isAuthenticated ? 'nav:navigation.purchase' : 'nav:navigation.activate'),
    icon: <ShoppingCartIcon />,
  },
  {
    path: '/invite',
    labelKey: (c) => (c.isRetailer ? 'nav:navigation.retailer' : 'nav:navigation.invite'),
    icon: <CardGiftcardIcon />,
    feature: 'invite',
  },
  { path: '/discover', labelKey: () => 'nav:navigation.discover', icon: <ExploreIcon />, feature: 'discover' },
  { path: '/account', labelKey: () => 'nav:navigation.account', icon: <PersonIcon /> },
];

export const secondaryNavItems: NavItem[] = [
  { path: '/devices', labelKey: () => 'nav:navigation.devices', icon: <DevicesIcon /> },
  { path: '/pro-histories', labelKey: () => 'nav:navigation.proHistory', icon: <HistoryIcon />, feature: 'proHistory' },
  { path: '/faq', labelKey: () => 'nav:navigation.help', icon: <HelpOutlineIcon />, feature: 'feedback' },
];
