// Rules of the account screens that do not depend on the view.
import type { User } from '../../shared/api/types';

/**
 * "j***n@example.com": first and last character of the local part with one "*" per character between.
 * Local parts of one or two characters have nothing between and are shown as they are.
 */
export function maskEmail(email: string): string {
  const at = email.lastIndexOf('@');
  if (at < 0) return email;
  const local = email.slice(0, at);
  const domain = email.slice(at + 1);
  if (local.length <= 2) return email;
  return `${local[0]}${'*'.repeat(local.length - 2)}${local[local.length - 1]}@${domain}`;
}

export type MembershipState = 'guest' | 'loading' | 'loadFailed' | 'expired' | 'member';

/**
 * The membership card's state. Logged in without a record is "loading" until a fetch has failed: right
 * after a log-in the record is not fetched yet, and that is no failure.
 */
export function membershipState(input: {
  isAuthenticated: boolean;
  loading: boolean;
  failed: boolean;
  user: User | null;
  isExpired: boolean;
}): MembershipState {
  if (!input.isAuthenticated) return 'guest';
  if (input.loading) return 'loading';
  if (!input.user) return input.failed ? 'loadFailed' : 'loading';
  if (input.isExpired) return 'expired';
  return 'member';
}

const DAY = 86400;

export type MemberStatus =
  | { kind: 'notActivated'; color: 'default' }
  | { kind: 'expired'; color: 'error' }
  | { kind: 'daysLeft'; days: number; color: 'warning' }
  | { kind: 'valid'; color: 'success' };

/** A member's standing: never activated, lapsed, at most 7 days left (a started day counts whole), or valid. */
export function memberStatus(expiredAt: number | undefined, nowSeconds = Date.now() / 1000): MemberStatus {
  if (typeof expiredAt !== 'number' || !(expiredAt > 0)) return { kind: 'notActivated', color: 'default' };
  if (expiredAt <= nowSeconds) return { kind: 'expired', color: 'error' };
  const days = Math.ceil((expiredAt - nowSeconds) / DAY);
  if (days <= 7) return { kind: 'daysLeft', days, color: 'warning' };
  return { kind: 'valid', color: 'success' };
}

/** The install address from the cloud's base address and path, with exactly one "/" between them. */
export function joinInstallAddress(baseURL: string, installPath: string): string {
  return `${baseURL.replace(/\/$/, '')}/${installPath.replace(/^\//, '')}`;
}
