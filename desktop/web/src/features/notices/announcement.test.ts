import { describe, expect, it } from 'vitest';
import { scrollSeconds, shouldShowAnnouncement } from './AnnouncementBanner';

describe('announcement', () => {
  it.each([
    [{ id: 1, message: 'm', expiresAt: 0 }, 2_000_000_000, true],
    [{ id: 1, message: 'm', expiresAt: 100 }, 101, false],
    [{ id: 1, message: 'm', expiresAt: 100 }, 100, true],
    [null, 0, false],
  ])('%j at %i s -> shown %s', (a, now, shown) => {
    expect(shouldShowAnnouncement(a, now)).toBe(shown);
  });

  it('a dismissed id stays hidden; another id shows', () => {
    localStorage.setItem('announcement_dismissed_7', 'true');
    expect(shouldShowAnnouncement({ id: 7, message: 'x' })).toBe(false);
    expect(shouldShowAnnouncement({ id: 8, message: 'x' })).toBe(true);
  });

  it.each([
    [45, 8],
    [300, 20],
    [0, 10],
  ])('a %i-character message scrolls in %i s', (length, seconds) => {
    expect(scrollSeconds('x'.repeat(length))).toBe(seconds);
  });
});
