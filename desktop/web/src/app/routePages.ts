// The pages of the non-tab routes.
export { default as TunnelsPage } from '../features/tunnels/TunnelsPage';
export { default as ServiceErrorPage } from '../features/support/ServiceErrorPage';
export { default as FaqPage } from '../features/support/FaqPage';
export { default as SubmitTicket } from '../features/support/SubmitTicket';
export { default as UpdateEmailPage } from '../features/auth/UpdateEmailPage';
export { default as Purchase } from './screens/Purchase';
export { default as DevicesPage } from '../features/account/DevicesPage';
export { default as ProHistoriesPage } from '../features/account/ProHistoriesPage';
export { default as InviteCodesPage } from '../features/invite/InviteCodesPage';
export { default as MemberManagement } from '../features/account/MemberManagement';
export { default as DeviceInstallPage } from '../features/account/DeviceInstallPage';
