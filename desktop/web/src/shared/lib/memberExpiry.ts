import type { LoginIdentity, Member } from '../api/types';

export function emailOf(identities: LoginIdentity[] | undefined): string | undefined {
  return identities?.find((i) => i.type === 'email')?.value || undefined;
}

export type ExpiryState = { kind: 'notActivated' } | { kind: 'expired' } | { kind: 'until'; date: string };

/** Expiry of a purchase target as the picker shows it: never activated, lapsed, or the local date. */
export function memberExpiry(member: Member, nowSeconds = Date.now() / 1000): ExpiryState {
  const at = member.expiredAt;
  if (typeof at !== 'number' || !(at > 0)) return { kind: 'notActivated' };
  if (at < nowSeconds) return { kind: 'expired' };
  return { kind: 'until', date: new Date(at * 1000).toLocaleDateString() };
}
