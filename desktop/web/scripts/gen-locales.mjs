// Writes the 91 locale files (7 languages x 13 namespaces) under src/shared/i18n/locales from the
// data tables in scripts/catalogue: the key set and one table of wordings per language.
// A key a language has not worded yet takes the nearest wording (zh-TW/zh-HK -> zh-CN, others -> en-US),
// then en-US, then a readable form of the key itself, so no screen ever shows a raw key;
// check-catalogue reports every such key until its language has its own wording.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const read = (name) => JSON.parse(readFileSync(join(here, 'catalogue', name), 'utf8'));
const keys = read('keys.json');

export const languages = ['en-US', 'en-GB', 'en-AU', 'zh-CN', 'zh-TW', 'zh-HK', 'ja'];
export const texts = Object.fromEntries(languages.map((lang) => [lang, read(`${lang}.json`)]));
export const namespaces = [
  'common',
  'nav',
  'auth',
  'account',
  'dashboard',
  'purchase',
  'invite',
  'retailer',
  'wallet',
  'startup',
  'theme',
  'ticket',
  'feedback',
];

const zhOnly = ['zh-CN'];
const enZhJa = ['en-US', 'zh-CN', 'ja'];
const enZh = ['en-US', 'zh-CN'];
// Keys that only some languages carry; every other key is in every language.
export const partialKeys = {
  common: Object.fromEntries(
    [
      'network.repairFailed',
      'network.repairDNS',
      'network.repairRoute',
      'network.repairPreFailed',
      'auth.logoutFailed',
      'auth.tokenRefreshFailed',
      'tunnel.listFailed',
      'tunnel.connectFailed',
      'action.timeout',
      'action.parseFailed',
      'api.requestFailed',
      'api.responseFailed',
    ].map((k) => ['errors.' + k, zhOnly]),
  ),
  nav: { 'navigation.activate': enZhJa },
  auth: { 'auth.activateService': zhOnly },
  dashboard: { 'dashboard.serviceFailure.collecting': enZh, 'dashboard.serviceFailure.reported': enZh, 'dashboard.cloudNodes': enZh },
  purchase: Object.fromEntries(['selectPayTarget', 'bindEmailAndSelectTarget', 'inviteRewardTitle', 'inviteRewardDesc'].map((k) => ['purchase.' + k, enZhJa])),
};

// Keys of partialKeys that every language carries all the same: a screen shows them with no text of its own
// to fall back on, so a language without them showed the raw key (the guest's bottom bar, the cloud node list)
// or English in a Chinese or Japanese log-in dialog.
export const filledGaps = {
  nav: ['navigation.activate'],
  auth: ['auth.activateService'],
  dashboard: ['dashboard.cloudNodes'],
  // The purchase screen's guest heading and the invite reward of the inline log-in.
  purchase: ['purchase.selectPayTarget', 'purchase.bindEmailAndSelectTarget', 'purchase.inviteRewardTitle', 'purchase.inviteRewardDesc'],
};

export function carries(lang, ns, key) {
  const only = partialKeys[ns]?.[key];
  return !only || only.includes(lang) || !!filledGaps[ns]?.includes(key);
}

// A readable stand-in made from the key ("account.title" -> "Account", "status.waitingForNetwork" ->
// "Waiting for network") for texts not yet worded in any language of the family.
function readable(key) {
  const parts = key.split('.');
  const last = parts.length > 1 && parts.at(-1) === 'title' ? parts.at(-2) : parts.at(-1);
  const words = last.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function textFor(lang, ns, key) {
  // Chinese languages fall back to the zh-CN wording, else the English one; the others never show Chinese.
  const near = lang.startsWith('zh') ? texts['zh-CN'][ns]?.[key] : undefined;
  return texts[lang][ns]?.[key] ?? near ?? texts['en-US'][ns]?.[key] ?? readable(key);
}

function setPath(obj, key, value) {
  const parts = key.split('.');
  let node = obj;
  for (const p of parts.slice(0, -1)) node = node[p] ??= {};
  node[parts.at(-1)] = value;
}

export function buildCatalogue() {
  const out = {};
  for (const lang of languages) {
    out[lang] = {};
    for (const ns of namespaces) {
      const file = {};
      for (const key of keys[ns]) {
        if (!carries(lang, ns, key)) continue;
        setPath(file, key, textFor(lang, ns, key));
      }
      out[lang][ns] = file;
    }
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = join(here, '..', 'src', 'shared', 'i18n', 'locales');
  const cat = buildCatalogue();
  for (const lang of languages) {
    mkdirSync(join(root, lang), { recursive: true });
    for (const ns of namespaces) writeFileSync(join(root, lang, ns + '.json'), JSON.stringify(cat[lang][ns], null, 2) + '\n');
  }
  console.log(`gen-locales: ${languages.length * namespaces.length} files written`);
}
