// Checks the locale files: they are what the generator makes from the data table, every language has
// its key set, placeholders agree across languages, and every literal key the source uses exists.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildCatalogue, languages, namespaces } from './gen-locales.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const localeDir = join(root, 'src', 'shared', 'i18n', 'locales');
const errors = [];

function flatten(obj, prefix = '', out = {}) {
  for (const [k, v] of Object.entries(obj)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object') flatten(v, key, out);
    else out[key] = v;
  }
  return out;
}

const expectedCounts = { 'zh-CN': 1006, 'en-US': 993, ja: 990, 'en-GB': 985, 'en-AU': 985, 'zh-TW': 985, 'zh-HK': 985 };
const generated = buildCatalogue();
const files = {};
for (const lang of languages) {
  let count = 0;
  for (const ns of namespaces) {
    const text = readFileSync(join(localeDir, lang, `${ns}.json`), 'utf8');
    const parsed = JSON.parse(text);
    if (JSON.stringify(parsed) !== JSON.stringify(generated[lang][ns])) errors.push(`${lang}/${ns}.json differs from the generator (run npm run gen:locales)`);
    files[`${lang}:${ns}`] = flatten(parsed);
    count += Object.keys(files[`${lang}:${ns}`]).length;
  }
  if (count !== expectedCounts[lang]) errors.push(`${lang}: ${count} keys, expected ${expectedCounts[lang]}`);
}

const placeholders = (s) => [...String(s).matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort().join(',');
for (const ns of namespaces) {
  for (const [key, text] of Object.entries(files[`zh-CN:${ns}`])) {
    for (const lang of languages) {
      const other = files[`${lang}:${ns}`][key];
      if (other !== undefined && placeholders(other) !== placeholders(text)) errors.push(`${lang} ${ns}:${key}: placeholders differ from zh-CN`);
    }
  }
}

// Keys the screens use that no language has on purpose: the text given at the call shows.
const callDefaultOnly = new Set(['account:account.loginToViewMembership', 'account:account.notLoggedIn', 'common:common.or', 'invite:invite.qrCodeGenerationFailed']);
function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* sources(p);
    else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) yield p;
  }
}
for (const file of sources(join(root, 'src'))) {
  // Any quoted "namespace:dotted.key" literal in the source is a text key.
  for (const m of readFileSync(file, 'utf8').matchAll(/['"]([a-z]+):([a-zA-Z]\w*(?:\.\w+)+)['"]/g)) {
    if (!namespaces.includes(m[1])) continue;
    const id = `${m[1]}:${m[2]}`;
    if (!callDefaultOnly.has(id) && files[`zh-CN:${m[1]}`]?.[m[2]] === undefined) errors.push(`${file}: unknown text key ${id}`);
  }
}

if (errors.length) {
  console.error(errors.join('\n'));
  process.exit(1);
}
console.log(`check-catalogue: ${languages.length * namespaces.length} files, key sets, placeholders and used keys agree`);
