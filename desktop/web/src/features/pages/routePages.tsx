// The pages of the non-tab routes.
export { default as TunnelsPage } from '../tunnels/TunnelsPage';
export { default as ServiceErrorPage } from '../support/ServiceErrorPage';
export { default as FaqPage } from '../support/FaqPage';
export { default as SubmitTicket } from '../support/SubmitTicket';
export { default as UpdateEmailPage } from '../auth/UpdateEmailPage';
export { default as Purchase } from '../purchase/Purchase';
export { default as DevicesPage } from '../account/DevicesPage';
export { default as ProHistoriesPage } from '../account/ProHistoriesPage';
export { default as InviteCodesPage } from '../invite/InviteCodesPage';
export { default as MemberManagement } from '../account/MemberManagement';
export { default as DeviceInstallPage } from '../account/DeviceInstallPage';
