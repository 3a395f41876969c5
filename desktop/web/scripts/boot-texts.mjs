// The start-up view of index.html shows "Loading..." before any script of the interface has loaded: the build
// writes each language's wording of common:common.loading from the catalogue into the page.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const catalogue = join(dirname(fileURLToPath(import.meta.url)), 'catalogue');
const languages = ['en-US', 'en-GB', 'en-AU', 'zh-CN', 'zh-TW', 'zh-HK', 'ja'];
export const BOOT_TEXTS_MARK = '__BOOT_LOADING_TEXTS__';

export function bootLoadingTexts() {
  return Object.fromEntries(languages.map((lang) => [lang, JSON.parse(readFileSync(join(catalogue, `${lang}.json`), 'utf8')).common['common.loading']]));
}

/** index.html with the wordings in place of its mark. */
export function withBootTexts(html) {
  return html.replace(BOOT_TEXTS_MARK, JSON.stringify(bootLoadingTexts()).replace(/</g, '\\u003c'));
}

/** Vite plugin doing the same for the built and the served page. */
export function bootTextsPlugin() {
  return { name: 'zelto-boot-texts', transformIndexHtml: (html) => withBootTexts(html) };
}
