// Checks the locale files: they are what the generator makes from the data tables, every language has
// its key set and its own wording for each key, placeholders and emphasis marks agree across languages,
// texts are in the script of their language, and every literal key the source uses exists.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildCatalogue, carries, filledGaps, languages, namespaces, partialKeys, texts } from './gen-locales.mjs';
import { scriptProblems } from './catalogue-script.mjs';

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

// Key counts of the original catalogue; keys added since go to every language.
const baseCounts = { 'zh-CN': 1006, 'en-US': 993, ja: 990, 'en-GB': 985, 'en-AU': 985, 'zh-TW': 985, 'zh-HK': 985 };
const keySet = JSON.parse(readFileSync(join(root, 'scripts', 'catalogue', 'keys.json'), 'utf8'));
const addedKeys = Object.values(keySet).reduce((n, list) => n + list.length, 0) - baseCounts['zh-CN'];
// Gaps filled since: each key goes to the languages that lacked it.
const filledFor = (lang) => Object.entries(filledGaps).reduce((n, [ns, list]) => n + list.filter((key) => !partialKeys[ns][key].includes(lang)).length, 0);
const expectedCounts = Object.fromEntries(Object.entries(baseCounts).map(([lang, n]) => [lang, n + addedKeys + filledFor(lang)]));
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

// Every key a language carries has a wording of its own in that language's table (no fall-back shows),
// and the tables hold nothing the language does not carry.
for (const lang of languages) {
  for (const ns of namespaces) {
    const carried = keySet[ns].filter((key) => carries(lang, ns, key));
    for (const key of carried) if (texts[lang][ns]?.[key] === undefined) errors.push(`${lang} ${ns}:${key}: no wording in scripts/catalogue/${lang}.json`);
    for (const key of Object.keys(texts[lang][ns] ?? {}))
      if (!carried.includes(key)) errors.push(`${lang} ${ns}:${key}: wording for a key this language does not carry`);
  }
}

// Placeholder names the screens fill in; "{{name}}" markers other than these are typing errors.
const knownPlaceholders = new Set([
  'days',
  'seconds',
  'count',
  'date',
  'amount',
  'months',
  'email',
  'current',
  'max',
  'name',
  'deviceName',
  'orderAmount',
  'cashback',
  'percent',
  'min',
  'purchaseDays',
  'downloadDays',
  'currentVersion',
  'minVersion',
  'version',
  'progress',
  'domain',
]);
const placeholders = (s) =>
  [...String(s).matchAll(/\{\{(\w+)\}\}/g)]
    .map((m) => m[1])
    .sort()
    .join(',');
const marks = (s) => String(s).split('##').length - 1;
for (const ns of namespaces) {
  for (const [key, text] of Object.entries(files[`zh-CN:${ns}`])) {
    for (const lang of languages) {
      const other = files[`${lang}:${ns}`][key];
      if (other === undefined) continue;
      const id = `${lang} ${ns}:${key}`;
      if (typeof other !== 'string' || other.trim() === '') errors.push(`${id}: empty text`);
      if (placeholders(other) !== placeholders(text)) errors.push(`${id}: placeholders differ from zh-CN`);
      for (const name of placeholders(other).split(',').filter(Boolean))
        if (!knownPlaceholders.has(name)) errors.push(`${id}: unknown placeholder {{${name}}}`);
      if (/\{\{(?!\w+\}\})|(?<!\{\{\w+)\}\}/.test(other)) errors.push(`${id}: malformed placeholder`);
      if (marks(other) % 2 !== 0 || marks(other) > 0 !== marks(text) > 0) errors.push(`${id}: "##" marks unpaired or differ from zh-CN`);
      for (const problem of scriptProblems(lang, other)) errors.push(`${id}: ${problem}`);
    }
  }
}

// Keys the screens use that no language has on purpose: the text given at the call shows.
const callDefaultOnly = new Set(['common:common.or']);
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
    // A key with plural forms is used by its name without the "_one"/"_other" ending.
    const known = (key) => files[`zh-CN:${m[1]}`]?.[key] !== undefined;
    if (!callDefaultOnly.has(id) && !known(m[2]) && !known(`${m[2]}_other`)) errors.push(`${file}: unknown text key ${id}`);
  }
}

if (errors.length) {
  console.error(errors.join('\n'));
  process.exit(1);
}
console.log(`check-catalogue: ${languages.length * namespaces.length} files, key sets, placeholders and used keys agree`);
