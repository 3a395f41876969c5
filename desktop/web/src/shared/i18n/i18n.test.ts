import { describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { initI18n, loadNamespace, switchLanguage } from './i18n';
import type { LanguageTag } from './languages';

function freshInstance() {
  return i18next.createInstance();
}

describe('localisation start', () => {
  it('a stored choice wins over the browser language and is normalised and written back', async () => {
    localStorage.setItem('zelto-language', 'EN-gb');
    const i18n = await initI18n(freshInstance());
    expect(i18n.language).toBe('en-GB');
    expect(localStorage.getItem('zelto-language')).toBe('en-GB');
    expect(i18n.t('nav:navigation.dashboard')).toBe('Dashboard');
  });

  it('without a stored choice the browser language decides', async () => {
    const i18n = await initI18n(freshInstance()); // jsdom reports en-US
    expect(i18n.language).toBe('en-US');
    expect(localStorage.getItem('zelto-language')).toBe('en-US');
    expect(i18n.t('startup:forceUpgrade.description', { currentVersion: '0.3.18', minVersion: '0.4.0' })).toBe(
      'Your current app version (0.3.18) is no longer supported. Please update to version 0.4.0 or higher to continue.',
    );
  });

  it('a file that cannot be loaded is replaced by the zh-CN file', async () => {
    const texts = (await loadNamespace('xx' as LanguageTag, 'theme')) as { theme: { light: string } };
    expect(texts.theme.light).toBe('浅色模式');
  });

  it('switching loads a language once and stores the choice', async () => {
    localStorage.setItem('zelto-language', 'zh-CN');
    const i18n = await initI18n(freshInstance());
    await switchLanguage('ja', i18n);
    expect(i18n.language).toBe('ja');
    expect(localStorage.getItem('zelto-language')).toBe('ja');
    const bundle = i18n.getResourceBundle('ja', 'common');
    await switchLanguage('ja-JP', i18n);
    expect(i18n.getResourceBundle('ja', 'common')).toBe(bundle);
    expect(i18n.t('common:brand.name')).toBe('Zelto');
  });
});
