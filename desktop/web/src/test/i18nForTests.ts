import i18next from 'i18next';
import { initI18n } from '../shared/i18n/i18n';

/** The interface's localisation in en-US, as the components read it. */
export async function englishTexts() {
  if (i18next.isInitialized) {
    await i18next.changeLanguage('en-US');
    return i18next;
  }
  localStorage.setItem('zelto-language', 'en-US');
  return initI18n(i18next);
}
