// The start-up view of index.html, drawn before the interface's scripts: it must say what the interface's own
// loading view will say, in the same language and theme.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { bootLoadingTexts, withBootTexts } from '../../scripts/boot-texts.mjs';
import { normalizeLanguage } from '../shared/i18n/languages';

const page = withBootTexts(readFileSync(join(__dirname, '../../index.html'), 'utf8'));

function showBootView(storage: Record<string, string>, browserLanguage: string, prefersDark = false) {
  localStorage.clear();
  for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(browserLanguage);
  window.matchMedia = ((q: string) => ({ matches: prefersDark && q.includes('dark') })) as unknown as typeof window.matchMedia;
  document.documentElement.removeAttribute('data-boot-theme');
  document.body.innerHTML = /<body>([\s\S]*)<\/body>/.exec(page)![1];
  const inline = [...document.body.querySelectorAll('script:not([src])')].map((s) => s.textContent).join('\n');
  new Function(inline)();
  return { text: document.querySelector('#boot-loading .text')!.textContent, dark: document.documentElement.getAttribute('data-boot-theme') === 'dark' };
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('start-up view', () => {
  it.each([
    [{ 'zelto-language': 'ja' }, 'en-US'],
    [{ 'zelto-language': 'zh-HK' }, 'en-US'],
    [{}, 'en-GB'],
    [{}, 'en-NZ'],
    [{}, 'en-CA'],
    [{}, 'zh-TW'],
    [{}, 'zh-Hant-HK'],
    [{}, 'zh-SG'],
    [{}, 'ja-JP'],
    [{}, 'fr-FR'],
    [{}, ''],
  ])('stored %j, browser %s: the interface language\'s "Loading..."', (storage, browser) => {
    const expected = bootLoadingTexts()[normalizeLanguage((storage as Record<string, string>)['zelto-language'] || browser)];
    expect(showBootView(storage, browser).text).toBe(expected);
  });

  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['system', false, false],
    ['', true, true],
  ])('theme mode "%s" with a dark system %s: dark %s', (mode, systemDark, dark) => {
    expect(showBootView(mode ? { 'zelto-theme-mode': mode } : {}, 'en-US', systemDark).dark).toBe(dark);
  });
});
