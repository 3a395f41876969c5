import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import { SHORT_REGION_NAMES, countryFlag, countryName } from './country';

describe('country functions', () => {
  it.each([
    ['', 'ja', '未知の地域'],
    [null, 'en-GB', 'Unknown Region'],
    ['', 'zh-CN', '未知地区'],
    ['', 'zh-TW', '未知地區'],
    ['JP', 'en-US', 'Japan'],
    ['jp', 'zh-HK', '日本'],
    ['XX', 'en-US', 'XX'],
    // Each language in its own script, with CLDR's common names.
    ['TW', 'en-US', 'Taiwan'],
    ['TW', 'zh-CN', '台湾'],
    ['TW', 'zh-TW', '台灣'],
    ['US', 'zh-HK', '美國'],
    ['US', 'zh-CN', '美国'],
    ['KR', 'zh-TW', '南韓'],
    ['KR', 'en-AU', 'South Korea'],
    ['US', 'ja', 'アメリカ合衆国'],
    // The special administrative regions by their short names, never the official long forms.
    ['HK', 'ja', '香港'],
    ['hk', 'en-US', 'Hong Kong'],
    ['HK', 'zh-CN', '香港'],
    ['HK', 'zh-TW', '香港'],
    ['MO', 'ja', 'マカオ'],
    ['MO', 'en-GB', 'Macao'],
    ['MO', 'zh-CN', '澳门'],
    ['MO', 'zh-HK', '澳門'],
    ['MO', 'zh-TW', '澳門'],
  ])('name of %j in %s', (code, language, name) => expect(countryName(code, language)).toBe(name));

  it("keeps CLDR's short names (as ICU has them) in its table of short names", () => {
    const tags = { en: 'en', ja: 'ja', 'zh-Hans': 'zh-CN', 'zh-Hant': 'zh-TW' } as const;
    for (const [code, names] of Object.entries(SHORT_REGION_NAMES)) {
      for (const [script, tag] of Object.entries(tags)) {
        const cldr = new Intl.DisplayNames([tag], { type: 'region', style: 'short' }).of(code);
        expect([code, script, names[script as keyof typeof tags]]).toEqual([code, script, cldr]);
      }
    }
  });

  it('draws the same flag for either case and nothing for an unknown code', () => {
    const a = render(<>{countryFlag('gb')}</>).container.innerHTML;
    const b = render(<>{countryFlag('GB')}</>).container.innerHTML;
    expect(a).toContain('<svg');
    expect(a).toBe(b);
    expect(countryFlag('')).toBeNull();
    expect(countryFlag('XX')).toBeNull();
  });
});
