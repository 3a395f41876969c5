import { describe, expect, it } from 'vitest';
import { englishTexts } from '../../test/i18nForTests';
import { joinInstallAddress, maskEmail, membershipState } from './accountRules';
import { memberStatusLabel } from './MemberManagement';

describe('maskEmail', () => {
  it.each([
    ['a@x.io', 'a@x.io'],
    ['ab@x.io', 'ab@x.io'],
    ['abc@x.io', 'a*c@x.io'],
    ['alice@example.com', 'a***e@example.com'],
    ['very.long.local.part@mail.example.org', 'v******************t@mail.example.org'],
    ['no-at-sign', 'no-at-sign'],
  ])('%s -> %s', (email, masked) => {
    expect(maskEmail(email)).toBe(masked);
  });
});

describe('membership state of the account card', () => {
  const user = { expiredAt: 1 };
  const no = { loading: false, failed: false };
  it.each([
    [{ isAuthenticated: false, ...no, user: null, isExpired: true }, 'guest'],
    [{ isAuthenticated: false, ...no, failed: true, user: null, isExpired: true }, 'guest'],
    [{ isAuthenticated: true, ...no, user: null, isExpired: true }, 'loading'], // logged in, nothing fetched yet
    [{ isAuthenticated: true, ...no, loading: true, user: null, isExpired: true }, 'loading'],
    [{ isAuthenticated: true, ...no, loading: true, failed: true, user: null, isExpired: true }, 'loading'], // Retry
    [{ isAuthenticated: true, ...no, failed: true, user: null, isExpired: true }, 'loadFailed'],
    [{ isAuthenticated: true, ...no, failed: true, user, isExpired: true }, 'expired'], // a refresh failed: the record stays
    [{ isAuthenticated: true, ...no, user, isExpired: true }, 'expired'],
    [{ isAuthenticated: true, ...no, user, isExpired: false }, 'member'],
  ])('%o -> %s', (input, state) => {
    expect(membershipState(input)).toBe(state);
  });
});

describe('member status texts', () => {
  const now = 1_700_000_000;
  const DAY = 86400;
  it.each([
    [undefined, 'Not Activated', 'default'],
    [0, 'Not Activated', 'default'],
    [now, 'Expired', 'error'],
    [now - 1, 'Expired', 'error'],
    [now + 1, '1daysExpired', 'warning'],
    [now + DAY, '1daysExpired', 'warning'],
    [now + 6 * DAY + 3600, '7daysExpired', 'warning'],
    [now + 7 * DAY, '7daysExpired', 'warning'],
    [now + 7 * DAY + 1, 'Valid', 'success'],
  ])('expiry %s reads %s in %s', async (expiredAt, text, color) => {
    const i18n = await englishTexts();
    expect(memberStatusLabel(i18n.t, expiredAt, now)).toEqual({ text, color });
  });
});

it('the install address has exactly one "/" between base and path', () => {
  expect(joinInstallAddress('https://a.test/', '/install')).toBe('https://a.test/install');
  expect(joinInstallAddress('https://a.test', 'install')).toBe('https://a.test/install');
});
