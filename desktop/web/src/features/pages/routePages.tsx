// The pages of the non-tab routes. Each shows its frame; the screens fill them as their features land.
import { useTranslation } from 'react-i18next';
import { PageFrame } from './PageFrame';

export { default as TunnelsPage } from '../tunnels/TunnelsPage';
export { default as ServiceErrorPage } from '../support/ServiceErrorPage';
export { default as FaqPage } from '../support/FaqPage';
export { default as SubmitTicket } from '../support/SubmitTicket';
export { default as UpdateEmailPage } from '../auth/UpdateEmailPage';

function page(titleKey: string) {
  return function RoutePage() {
    const { t } = useTranslation();
    return <PageFrame title={t(titleKey)} />;
  };
}

export const Purchase = page('purchase:purchase.title');
export const DevicesPage = page('account:devices.title');
export const ProHistoriesPage = page('account:proHistory.title');
export const InviteCodesPage = page('invite:inviteCodeList.title');
export const MemberManagement = page('account:memberManagement.title');
export const DeviceInstallPage = page('purchase:deviceInstall.title');
