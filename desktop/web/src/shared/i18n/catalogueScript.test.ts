import { describe, expect, it } from 'vitest';
// @ts-expect-error plain ES module of the build scripts, without type declarations
import { scriptProblems } from '../../../scripts/catalogue-script.mjs';

describe('catalogue script rules', () => {
  it.each([
    ['zh-CN', '网络连接失败，请重试', 0],
    ['zh-CN', '網络连接', 1], // Traditional character in a Simplified text
    ['zh-TW', '網路連線失敗', 0],
    ['zh-HK', '网絡連接', 1], // Simplified character in a Traditional text
    ['zh-HK', 'Zelto 澤拓', 0],
    ['ja', 'VPN を開始できませんでした。{{days}} 日 https://example.com/a', 0],
    ['ja', 'Login してください', 1],
    ['zh-TW', '請 retry', 1],
    ['ja', 'L1 紹介者、Pro 限定、SOCKS5 モード、Tencent PC Manager', 0],
    ['ja', 'Provider', 1], // an allowed word inside a longer word does not count
    ['en-US', 'Authorization History', 0],
    ['en-GB', 'Authorisation History', 0],
    ['en-GB', 'Authorization History', 1],
    ['en-AU', 'Favorites', 1],
    ['en-AU', 'Size and prize', 0],
    ['en-US', 'Connected，', 1], // full-width punctuation is Chinese writing
    ['en-GB', '🎉 Invites you to use Zelto', 0],
  ])('%s "%s" has %i problem(s)', (lang, text, count) => {
    expect(scriptProblems(lang, text)).toHaveLength(count);
  });
});
