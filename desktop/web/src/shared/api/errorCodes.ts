// Result codes of the service and the cloud, and the texts the interface shows for them.
export type Translate = (key: string, defaultValue: string) => string;

export const ErrorCode = {
  SUCCESS: 0,
  INVALID_VERIFICATION_CODE: 400003,
  UNAUTHORIZED: 401,
  FORBIDDEN: 403,
  NOT_FOUND: 404,
  INTERNAL_SERVER_ERROR: 500,
  NETWORK_TIMEOUT: 100,
  NETWORK_UNREACHABLE: 101,
  NETWORK_RESET: 102,
  NETWORK_DNS: 103,
  NETWORK_TLS: 104,
  NETWORK_REFUSED: 105,
  SERVER_UNAVAILABLE: 110,
  SERVER_OVERLOAD: 111,
  SERVER_MAINTENANCE: 112,
  VPN_STOP_FAILED: 510,
  VPN_START_FAILED: 511,
  VPN_RECONNECT_FAILED: 512,
  VPN_TIMEOUT: 513,
  NETWORK_REPAIR_FAILED: 520,
  NETWORK_REPAIR_DNS: 521,
  NETWORK_REPAIR_ROUTE: 522,
  NETWORK_REPAIR_PRE_FAILED: 523,
  LOGOUT_FAILED: 530,
  TOKEN_REFRESH_FAILED: 531,
  TUNNEL_LIST_FAILED: 540,
  TUNNEL_CONNECT_FAILED: 541,
  ACTION_TIMEOUT: 550,
  ACTION_PARSE_FAILED: 551,
  API_REQUEST_FAILED: 560,
  API_RESPONSE_FAILED: 561,
  CONNECTION_FATAL: 570,
  ALL_ADDRS_FAILED: 571,
} as const;

const codeTexts: Record<number, [key: string, builtIn: string]> = {
  0: ['common:common.success', 'Success'],
  400003: ['auth:auth.invalidVerificationCode', 'Invalid verification code'],
  401: ['auth:auth.unauthorized', 'Authentication required'],
  403: ['auth:auth.forbidden', 'Permission denied'],
  404: ['common:common.notFound', 'Resource not found'],
  500: ['common:common.serverError', 'Internal server error'],
  100: ['common:errors.network.timeout', 'Network request timed out'],
  101: ['common:errors.network.unreachable', 'Network unreachable'],
  102: ['common:errors.network.reset', 'Connection reset'],
  103: ['common:errors.network.dns', 'DNS resolution failed'],
  104: ['common:errors.network.tls', 'Secure connection failed'],
  105: ['common:errors.network.refused', 'Connection refused'],
  110: ['common:errors.server.unavailable', 'Server unavailable'],
  111: ['common:errors.server.overload', 'Server overloaded'],
  112: ['common:errors.server.maintenance', 'Server under maintenance'],
  510: ['common:errors.vpn.stopFailed', 'Failed to stop VPN'],
  511: ['common:errors.vpn.startFailed', 'Failed to start VPN'],
  512: ['common:errors.vpn.reconnectFailed', 'Failed to reconnect VPN'],
  513: ['common:errors.vpn.timeout', 'VPN operation timed out'],
  520: ['common:errors.network.repairFailed', 'Network repair failed'],
  521: ['common:errors.network.repairDNS', 'DNS repair failed'],
  522: ['common:errors.network.repairRoute', 'Route repair failed'],
  523: ['common:errors.network.repairPreFailed', 'Failed to prepare for network repair'],
  530: ['common:errors.auth.logoutFailed', 'Logout failed'],
  531: ['common:errors.auth.tokenRefreshFailed', 'Token refresh failed'],
  540: ['common:errors.tunnel.listFailed', 'Failed to get tunnel list'],
  541: ['common:errors.tunnel.connectFailed', 'Failed to connect to tunnel'],
  550: ['common:errors.action.timeout', 'Operation timed out'],
  551: ['common:errors.action.parseFailed', 'Request parsing failed'],
  560: ['common:errors.api.requestFailed', 'API request failed'],
  561: ['common:errors.api.responseFailed', 'API response parsing failed'],
  570: ['common:errors.vpn.connectionFatal', 'Connection failed'],
  571: ['common:errors.vpn.allAddrsFailed', 'All server addresses failed'],
};

export function errorCodeMessage(code: number, translate: Translate, fallback?: string): string {
  const row = codeTexts[code];
  if (row) return translate(row[0], row[1]);
  if (fallback) return fallback;
  return translate('common:common.unknownError', 'Unknown error');
}

export function ensureSuccess(code: number, serverMessage: string | undefined, translate: Translate, fallback?: string): void {
  if (code === 0) return;
  throw new Error(errorCodeMessage(code, translate, serverMessage || fallback));
}

const messageKeys: Record<number, string> = {
  100: 'errors.network.timeout',
  101: 'errors.network.unreachable',
  102: 'errors.network.reset',
  103: 'errors.network.dns',
  104: 'errors.network.tls',
  105: 'errors.network.refused',
  110: 'errors.server.unavailable',
  111: 'errors.server.overload',
  112: 'errors.server.maintenance',
  400: 'errors.client.badRequest',
  401: 'errors.vpn.authFailed',
  402: 'errors.vpn.membershipExpired',
  403: 'errors.client.forbidden',
  404: 'errors.client.notFound',
  500: 'errors.server.internal',
  501: 'errors.server.notImplemented',
  510: 'errors.vpn.stopFailed',
  511: 'errors.vpn.startFailed',
  512: 'errors.vpn.reconnectFailed',
  513: 'errors.vpn.timeout',
  570: 'errors.vpn.connectionFatal',
  571: 'errors.vpn.allAddrsFailed',
};

/** Key in namespace "common" for a code the service or the cloud reports. */
export function errorMessageKey(code: number): string {
  return messageKeys[code] ?? 'errors.unknown';
}

export function isNetworkErrorCode(code: number): boolean {
  return code >= 100 && code <= 109;
}
