import { describe, expect, it } from 'vitest';
import { phrasesOf } from './phrases';

describe('phrases of a label', () => {
  it.each([
    ['新しい招待コードを発行', 'ja', ['新しい', '招待', 'コードを', '発行']],
    ['新しい招待コードを発行しました', 'ja', ['新しい', '招待', 'コードを', '発行しました']],
    ['プロモーションコードをお持ちの方', 'ja', ['プロモーションコードを', 'お持ちの', '方']],
    ['利用権を購入する', 'ja-JP', ['利用権を', '購入する']],
    ['リンクを生成、コピー', 'ja', ['リンクを', '生成、', 'コピー']],
    ['Generate New Code', 'en-US', ['Generate New Code']],
    ['生成新邀请码', 'zh-CN', ['生成新邀请码']],
  ])('%s (%s)', (text, language, phrases) => {
    expect(phrasesOf(text, language)).toEqual(phrases);
    expect(phrasesOf(text, language).join('')).toBe(text);
  });
});
