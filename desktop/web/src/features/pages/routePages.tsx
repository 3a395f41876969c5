// The pages of the non-tab routes. Each shows its frame; the screens fill them as their features land.
import { useTranslation } from 'react-i18next';
import { PageFrame } from './PageFrame';

function page(titleKey: string) {
  return function RoutePage() {
    const { t } = useTranslation();
    return <PageFrame title={t(titleKey)} />;
  };
}

export const Purchase = page('purchase:purchase.title');
export const TunnelsPage = page('dashboard:tunnels.title');
export const ServiceErrorPage = page('dashboard:dashboard.serviceError.title');
export const DevicesPage = page('account:devices.title');
export const ProHistoriesPage = page('account:proHistory.title');
export const InviteCodesPage = page('invite:inviteCodeList.title');
export const MemberManagement = page('account:memberManagement.title');
export const DeviceInstallPage = page('purchase:deviceInstall.title');
export const FaqPage = page('ticket:faq.title');
export const SubmitTicket = page('ticket:ticket.title');
export const UpdateEmailPage = page('auth:updateEmail.title');
