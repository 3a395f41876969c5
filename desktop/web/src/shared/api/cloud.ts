// The cloud API as the interface calls it: each operation is an api_request that the service sends
// to the cloud with the stored token. Ids, codes and types inserted into paths are percent-encoded.
import type { Envelope } from '../bridge/envelope';
import { J6Api, dropSession, type J6ApiOptions } from './j6Api';
import type {
  ApiRequestParams,
  AppConfig,
  Device,
  HttpMethod,
  InviteCode,
  ItemList,
  Member,
  Order,
  OrderRequest,
  PagedList,
  Plan,
  ProHistoryEntry,
  RetailerStats,
  User,
  Wallet,
} from './types';

export function cloudRequest<T>(method: HttpMethod, path: string, body?: Record<string, unknown>, options: J6ApiOptions = {}): Promise<Envelope<T>> {
  const params: ApiRequestParams = body === undefined ? { method, path } : { method, path, body };
  return J6Api(options).exec<T>('api_request', params);
}

const seg = encodeURIComponent;

export const USER_INFO_KEY = 'api:user_info';
export const APP_CONFIG_KEY = 'api:app_config';

export const cloud = {
  sendLoginCode: (email: string, language: string) => cloudRequest<{ isActivated: boolean }>('POST', '/api/auth/code', { email, language }),
  userInfo: (force = false) =>
    cloudRequest<User>('GET', '/api/user/info', undefined, {
      cache: { key: USER_INFO_KEY, ttl: 3600, revalidate: !force, allowExpired: !force, forceRefresh: force },
    }),
  setLanguage: (language: string) => cloudRequest('PUT', '/api/user/language', { language }),
  sendBindVerification: (email: string) => cloudRequest('POST', '/api/user/email/send-bind-verification', { email }),
  updateEmail: (email: string, verificationCode: string) => cloudRequest('POST', '/api/user/email/update-email', { email, verificationCode }),
  devices: () => cloudRequest<ItemList<Device>>('GET', '/api/user/devices'),
  deleteDevice: (udid: string) => cloudRequest('DELETE', `/api/user/devices/${seg(udid)}`),
  setDeviceRemark: (udid: string, remark: string) => cloudRequest('PUT', `/api/user/devices/${seg(udid)}/remark`, { remark }),
  members: (options: J6ApiOptions = {}) => cloudRequest<ItemList<Member>>('GET', '/api/user/members', undefined, options),
  addMember: (memberEmail: string) => cloudRequest<Member>('POST', '/api/user/members', { memberEmail }),
  removeMember: (uuid: string) => cloudRequest('DELETE', `/api/user/members/${seg(uuid)}`),
  proHistories: (page: number, pageSize: number, type?: string) => {
    const query = new URLSearchParams({ page: String(page), pageSize: String(pageSize) });
    if (type) query.set('type', type);
    return cloudRequest<PagedList<ProHistoryEntry>>('GET', `/api/user/pro-histories?${query}`);
  },
  submitTicket: (subject: string, content: string, feedbackId?: string) =>
    cloudRequest('POST', '/api/user/ticket', feedbackId ? { subject, content, feedbackId } : { subject, content }),
  plans: () =>
    cloudRequest<ItemList<Plan>>('GET', '/api/plans', undefined, {
      cache: { key: 'api:plans', ttl: 300, revalidate: true, allowExpired: true },
    }),
  createOrder: (order: OrderRequest) => cloudRequest<{ order: Order; payUrl?: string }>('POST', '/api/user/orders', { ...order }),
  appConfig: (options: J6ApiOptions = { cache: { key: APP_CONFIG_KEY, ttl: 3600, revalidate: true, allowExpired: true } }) =>
    cloudRequest<AppConfig>('GET', '/api/app/config', undefined, options),
  tunnels: () =>
    cloudRequest<ItemList<unknown>>('GET', '/api/tunnels?protocol=j6wss', undefined, {
      cache: { key: 'api:tunnels', ttl: 10, allowExpired: true },
    }),
  inviteCodes: () => cloudRequest<ItemList<InviteCode>>('GET', '/api/invite/my-codes?page=0&pageSize=100'),
  latestInviteCode: () => cloudRequest<InviteCode>('GET', '/api/invite/my-codes/latest'),
  createInviteCode: () => cloudRequest<InviteCode>('POST', '/api/invite/my-codes'),
  setInviteCodeRemark: (code: string, remark: string) => cloudRequest('PUT', `/api/invite/my-codes/${seg(code)}/remark`, { remark }),
  inviteShareLink: (code: string, days: number) =>
    cloudRequest<{ shareLink: string }>('GET', `/api/invite/my-codes/${seg(code)}/share-link?${new URLSearchParams({ expiresInDays: String(days) })}`),
  wallet: () => cloudRequest<Wallet>('GET', '/api/wallet'),
  retailerStats: () => cloudRequest<RetailerStats>('GET', '/api/retailer/stats'),
};

/**
 * Ends the session in the service and in the interface; the answer cache goes with it. The interface is
 * logged out whatever the service answers: no record of this user may speak for the next one.
 */
export async function logout(): Promise<Envelope> {
  const answer = await J6Api().exec('logout');
  dropSession();
  return answer;
}
