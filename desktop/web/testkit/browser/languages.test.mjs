import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from '../lib/browser.mjs';
import { sleep } from '../lib/ui.mjs';

const LANGUAGES = ['zh-CN', 'zh-TW', 'zh-HK', 'en-US', 'en-GB', 'en-AU', 'ja'];
const SCREENSHOT_LANGUAGES = new Set(['ja', 'zh-HK', 'en-GB']);
const RAW_KEY = /^[a-zA-Z]+(\.[a-zA-Z_]+)+$/;
const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff66-\uff9f]/;
// A text of Latin words only: in Chinese or Japanese, English showing through.
const LATIN_WORDS = /^(?=.*\p{Script=Latin}{2})[\p{Script=Latin}\d\s\p{P}]+$/u;
// The log-in dialog's divider is captioned "OR" in every language.
const EVERY_LANGUAGE = new Set(['OR']);
// Host names under the reserved test names are the stand-ins' and the build's addresses, not texts.
const TEST_HOST = /^([a-z0-9-]+\.)+(test|example|invalid|localhost)$/i;
// Where the bottom bar's items lead, by position.
const TAB = { dashboard: 0, invite: 2, discover: 3, account: 4 };

const locales = join(dirname(fileURLToPath(import.meta.url)), '../../src/shared/i18n/locales');
const bundles = new Map();

// The wording of "ns:key" in the language's built catalogue (undefined where the language has none).
function wording(tag, ref) {
  const [ns, key] = ref.split(':');
  const id = `${tag}/${ns}`;
  if (!bundles.has(id)) bundles.set(id, JSON.parse(readFileSync(join(locales, tag, `${ns}.json`), 'utf8')));
  return key.split('.').reduce((node, part) => node?.[part], bundles.get(id));
}

// Every wording of a language, flat: a text of zh-CN that is not one of these is zh-CN showing through.
function allWordings(tag) {
  const out = new Set();
  const walk = (node) => (typeof node === 'string' ? out.add(node) : Object.values(node).forEach(walk));
  for (const file of readdirSync(join(locales, tag)).filter((f) => f.endsWith('.json'))) walk(JSON.parse(readFileSync(join(locales, tag, file), 'utf8')));
  return out;
}

// What a user sees or hears: text of rendered, visible elements, placeholders of visible fields and the
// accessible names given by aria-label; each with a short note of where it is.
function visibleTexts(page) {
  return page.evaluate(() => {
    const shown = (el) => el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && !el.closest('[aria-hidden="true"]');
    const where = (el) => {
      const parts = [];
      for (let e = el; e && e !== document.body && parts.length < 3; e = e.parentElement) {
        const id = e.getAttribute('data-testid') ?? e.getAttribute('role');
        parts.unshift(e.tagName.toLowerCase() + (id ? `[${id}]` : ''));
      }
      return parts.join('>');
    };
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.nodeValue.trim();
      const el = node.parentElement;
      if (text && el && !['SCRIPT', 'STYLE'].includes(el.tagName) && shown(el)) out.push({ text, where: where(el) });
    }
    for (const el of document.querySelectorAll('[placeholder], [aria-label]')) {
      if (!shown(el) && !(el.tagName === 'INPUT' && shown(el.parentElement))) continue;
      for (const attr of ['placeholder', 'aria-label']) {
        const text = el.getAttribute(attr)?.trim();
        if (text) out.push({ text, where: `${where(el)}@${attr}`, spoken: attr === 'aria-label' });
      }
    }
    return out;
  });
}

// Checks what the screen shows in the language and adds every fault to `faults`.
async function check(page, tag, screen, faults, { zhCN, own, testData }) {
  await sleep(250); // transitions and lazily loaded parts settle
  for (const { text, where, spoken } of await visibleTexts(page)) {
    if (testData.has(text) || TEST_HOST.test(text) || EVERY_LANGUAGE.has(text)) continue;
    // Icons and marks around a text ("☁️ Cloud Nodes") are not part of it.
    const bare = text.replace(/^[^\p{L}]+|[^\p{L}]+$/gu, '');
    const note = `${tag} ${screen}: "${text}" (${where})`;
    if (RAW_KEY.test(bare)) faults.push(`raw key ${note}`);
    else if (tag.startsWith('en-') && CJK.test(text)) faults.push(`CJK in ${note}`);
    else if (tag !== 'zh-CN' && zhCN.has(text) && !own.has(text)) faults.push(`zh-CN wording in ${note}`);
    else if (!tag.startsWith('en-') && !spoken && LATIN_WORDS.test(text)) faults.push(`English in ${note}`);
  }
}

async function openTab(page, tab, path) {
  await page.getByTestId('bottom-navigation').locator('button').nth(TAB[tab]).click();
  await until(async () => new URL(page.url()).pathname === path, { timeout: 5000, message: `navigation to ${path}` });
}

// One page per language: the four tab screens as a guest, the log-in dialog (both steps) the invite tab
// opens, then the tabs again logged in.
async function walk(h, tag, faults, zhCN) {
  const t = (ref) => {
    const text = wording(tag, ref);
    assert.ok(text, `${tag} has a wording for ${ref}`);
    return text;
  };
  const { page, cloud } = await h.openApp({ storage: { 'zelto-language': tag } });
  // The user's data: node names, the e-mail (masked on the account screen) and the invite codes.
  const testData = new Set([...cloud.tunnels.map((n) => n.name), 'new.user@example.test', 'n******r@example.test', 'Zelto']);
  const ctx = { zhCN, own: allWordings(tag), testData };
  const dashboard = page.getByTestId('dashboard');

  await until(() => dashboard.getByRole('button', { name: t('dashboard:dashboard.loginToGet') }).isVisible(), {
    timeout: 20_000,
    message: `${tag}: the guest dashboard in its language`,
  });
  await dashboard.getByRole('button', { name: t('dashboard:dashboard.advancedSettings') }).click();
  await check(page, tag, 'dashboard (guest, settings open)', faults, ctx);

  await openTab(page, 'discover', '/discover');
  await check(page, tag, 'discover', faults, ctx);
  await openTab(page, 'account', '/account');
  await check(page, tag, 'account (guest)', faults, ctx);

  await openTab(page, 'invite', '/invite');
  const dialog = page.getByRole('dialog');
  await until(() => dialog.getByText(t('auth:guard.inviteMessage')).isVisible(), { timeout: 5000, message: `${tag}: the log-in dialog` });
  await check(page, tag, 'log-in dialog (e-mail)', faults, ctx);
  await dialog.locator('input[type="email"]').fill('new.user@example.test');
  await dialog.getByRole('button', { name: t('auth:auth.sendCode') }).click();
  const code = dialog.locator('input[autocomplete="one-time-code"]');
  await until(() => code.isVisible(), { timeout: 5000, message: `${tag}: the code step` });
  await check(page, tag, 'log-in dialog (code)', faults, ctx);
  await code.fill('123456');
  await dialog.getByRole('button', { name: t('auth:auth.verify') }).click();
  await until(async () => (await dialog.count()) === 0, { timeout: 10_000, message: `${tag}: the dialog to close` });
  await until(() => page.getByTestId('invite-code').isVisible(), { timeout: 10_000, message: `${tag}: the invite code` });
  for (const c of cloud.users.get('new.user@example.test').inviteCodes) testData.add(c.code.toUpperCase());
  await check(page, tag, 'invite', faults, ctx);

  await openTab(page, 'account', '/account');
  await check(page, tag, 'account', faults, ctx);
  await openTab(page, 'dashboard', '/');
  const tokyo = dashboard.getByRole('radio', { name: 'Tokyo 1' });
  await until(() => tokyo.isVisible(), { timeout: 10_000, message: `${tag}: the cloud nodes` });
  await tokyo.click();
  await until(async () => (await tokyo.getAttribute('aria-checked')) === 'true', { timeout: 5000, message: `${tag}: the node picked` });
  await check(page, tag, 'dashboard (node picked)', faults, ctx);
  if (SCREENSHOT_LANGUAGES.has(tag)) await page.screenshot({ path: h.screenshotPath(`connection-${tag}.png`) });
  await page.context().close();
}

export default [
  [
    'each language on the four tabs and in the log-in dialog: no raw key, no text of another language',
    async (h) => {
      const zhCN = allWordings('zh-CN');
      const faults = [];
      for (const tag of LANGUAGES) await walk(h, tag, faults, zhCN);
      assert.deepEqual([...new Set(faults)], [], 'texts that are wrong for their language');
    },
    { timeout: 200_000 },
  ],
];
