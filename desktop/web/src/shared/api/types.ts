// Records of the cloud API: times in Unix seconds, money in integer US cents, lists in data.items.

export interface LoginIdentity {
  type: string;
  value: string;
}

export interface User {
  expiredAt: number;
  isRetailer?: boolean;
  loginIdentifies?: LoginIdentity[];
  device?: { udid: string };
  inviteCode?: string;
  [field: string]: unknown;
}

export interface AppLinks {
  baseURL?: string;
  installPath?: string;
  discoveryPath?: string;
  privacyPath?: string;
  termsPath?: string;
  walletPath?: string;
  retailerRulesPath?: string;
  securitySoftwareHelpPath?: string;
}

export interface Announcement {
  id: string | number;
  message: string;
  linkUrl?: string;
  linkText?: string;
  expiresAt?: number;
}

export interface AppConfig {
  appLinks?: AppLinks;
  announcement?: Announcement | null;
  minClientVersion?: string;
  inviteReward?: { purchaseRewardDays?: number; inviterPurchaseRewardDays?: number };
  [field: string]: unknown;
}

export interface ItemList<T> {
  items: T[];
}

export interface Pagination {
  page: number;
  pageSize: number;
  total: number;
}

export interface PagedList<T> extends ItemList<T> {
  pagination: Pagination;
}

export type HttpMethod = 'GET' | 'POST' | 'PUT' | 'DELETE';

export interface ApiRequestParams {
  method: HttpMethod;
  path: string;
  body?: Record<string, unknown>;
}
