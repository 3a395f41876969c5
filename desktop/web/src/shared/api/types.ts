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

export interface Plan {
  pid: string;
  month: number;
  price: number;
  originPrice: number;
  highlight?: boolean;
}

export interface Order {
  uuid: string;
  payAmount: number;
  originAmount?: number;
  campaign?: { id?: string; description?: string } | null;
}

export interface OrderRequest {
  preview: boolean;
  plan: string;
  campaignCode?: string;
  forMyself: boolean;
  forUserUUIDs?: string[];
}

export interface Member {
  uuid: string;
  expiredAt?: number;
  loginIdentifies?: LoginIdentity[];
}

export interface Device {
  udid: string;
  remark?: string;
  tokenLastUsedAt: number;
}

export interface ProHistoryEntry {
  type: string;
  days: number;
  reason?: string;
  createdAt: number;
  order?: {
    uuid?: string;
    isPaid?: boolean;
    title?: string;
    payAmount?: number;
    payAt?: number;
    campaign?: { id?: string; description?: string } | null;
    campaignReduceAmount?: number;
  } | null;
}

export interface InviteCode {
  code: string;
  remark?: string;
  registerCount?: number;
  purchaseCount?: number;
  purchaseReward?: number;
  createdAt?: number;
  config?: { purchaseRewardDays?: number };
}

export interface Wallet {
  balance?: number;
  totalIncome?: number;
  availableBalance?: number;
}

export interface RetailerStats {
  level: number;
  paidUserCount?: number;
  firstOrderPercent?: number;
  renewalPercent?: number;
  nextLevel?: number | null;
  progressPercent?: number;
  nextLevelRequirement?: number;
  needContentProof?: boolean;
}
