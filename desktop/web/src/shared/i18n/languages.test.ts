import { describe, expect, it } from 'vitest';
import { normalizeLanguage } from './languages';

describe('normalizeLanguage', () => {
  it.each([
    ['en-US', 'en-US'],
    ['ja', 'ja'],
    ['en-IN', 'en-US'],
    ['zh-SG', 'zh-CN'],
    ['zh-Hant', 'zh-TW'],
    ['zh-MO', 'zh-HK'],
    ['en-IE', 'en-GB'],
    ['ja-JP', 'ja'],
    ['fr-FR', 'zh-CN'],
    // Tags compare case-insensitively.
    ['zh-tw', 'zh-TW'],
    ['zh-hk', 'zh-HK'],
    ['en-gb', 'en-GB'],
    ['EN-us', 'en-US'],
    ['en_GB', 'en-GB'],
    // Script subtags: Traditional is zh-TW, Traditional for Hong Kong and Macau is zh-HK.
    ['zh-Hant-TW', 'zh-TW'],
    ['zh-Hant-HK', 'zh-HK'],
    ['zh-Hans-CN', 'zh-CN'],
    // Any Japanese tag is Japanese.
    ['ja-JP-mac', 'ja'],
    ['en-NZ', 'en-AU'],
    ['en-ZA', 'en-GB'],
    ['en-CA', 'en-US'],
    ['zh-MY', 'zh-CN'],
    ['zh', 'zh-CN'],
    ['', 'zh-CN'],
    [null, 'zh-CN'],
  ])('%s -> %s', (tag, expected) => {
    expect(normalizeLanguage(tag)).toBe(expected);
  });
});
