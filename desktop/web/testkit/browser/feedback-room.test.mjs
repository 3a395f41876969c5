// The floating feedback button never covers text or a control: on every screen, at the top and scrolled to
// the end of every scrolling box, its box meets no line of text and no control drawn there.
import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { loggedIn, sleep } from '../lib/ui.mjs';

const ROUTES = [
  '/',
  '/invite',
  '/discover',
  '/account',
  '/purchase',
  '/tunnels',
  '/service-error',
  '/devices',
  '/pro-histories',
  '/invite-codes',
  '/member-management',
  '/device-install',
  '/faq',
  '/submit-ticket',
  '/update-email',
];
const TUNNEL = { id: 'home', name: 'Home tunnel', url: 'j6wss://home.zelto.test?addrs=192.0.2.10:443' };

// In the page: the texts and controls shown where the button is (boxes clipped by their scrolling ancestors).
function coveredByButton() {
  const button = document.querySelector('[data-testid="feedback-button"]');
  const fab = button.getBoundingClientRect();
  const meets = (r) => r.left < fab.right && fab.left < r.right && r.top < fab.bottom && fab.top < r.bottom;
  const clipped = (el, r) => {
    let { left, top, right, bottom } = r;
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const style = getComputedStyle(p);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const c = p.getBoundingClientRect();
      left = Math.max(left, c.left);
      top = Math.max(top, c.top);
      right = Math.min(right, c.right);
      bottom = Math.min(bottom, c.bottom);
    }
    return right - left > 0.5 && bottom - top > 0.5 ? { left, top, right, bottom } : null;
  };
  const shown = (el) => !button.contains(el) && !el.closest('[aria-hidden="true"]') && el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const found = [];
  const walker = document.createTreeWalker(document.getElementById('root'), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim() || !shown(node.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) {
      const r = clipped(node.parentElement, line);
      if (r && meets(r)) found.push(`text "${node.textContent.trim().slice(0, 40)}"`);
    }
  }
  const controls = 'button, a[href], input, textarea, select, iframe, [role="button"], [role="radio"], [role="switch"], [role="checkbox"], [role="tab"]';
  for (const el of document.getElementById('root').querySelectorAll(controls)) {
    if (!shown(el)) continue;
    const r = clipped(el, el.getBoundingClientRect());
    if (r && meets(r)) found.push(`${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') || el.textContent).trim().slice(0, 40)}"`);
  }
  return [...new Set(found)];
}

// Scrolls every scrolling box of the screen to its end (true when there was one).
function scrollToEnds() {
  let any = false;
  for (const el of document.querySelectorAll('#root *')) {
    const style = getComputedStyle(el);
    if (!/(auto|scroll)/.test(style.overflowY) || el.scrollHeight <= el.clientHeight + 1 || !el.checkVisibility()) continue;
    el.scrollTop = el.scrollHeight;
    any = true;
  }
  return any;
}

async function settled(page) {
  await until(() => page.evaluate(() => ![...document.querySelectorAll('.MuiCircularProgress-root, .MuiSkeleton-root')].some((e) => e.checkVisibility())), {
    timeout: 10_000,
    message: 'the screen to load',
  }).catch(() => undefined);
  await sleep(600); // the opening transitions of collapsing sections
}

async function check(page, where, problems) {
  await settled(page);
  const atTop = await page.evaluate(coveredByButton);
  if (atTop.length) problems.push(`${where}: ${atTop.join(', ')}`);
  if (await page.evaluate(scrollToEnds)) {
    await sleep(200);
    const atEnd = await page.evaluate(coveredByButton);
    if (atEnd.length) problems.push(`${where} scrolled to the end: ${atEnd.join(', ')}`);
  }
}

export default [
  [
    'the feedback button covers no text or control on any screen (en-US 388 px, zh-CN 320 px, ja 388 px)',
    async (h) => {
      const problems = [];
      for (const [language, width, height] of [
        ['en-US', 388, 864],
        ['zh-CN', 320, 640],
        ['ja', 388, 864],
      ]) {
        const { page } = await h.openApp({
          width,
          height,
          storage: { 'zelto-language': language },
          setUp: (kit) => {
            loggedIn()(kit);
            // Enough nodes to scroll the list; a self-hosted tunnel that is the chosen one.
            for (let i = 3; i <= 14; i++)
              kit.cloud.tunnels.push({
                id: i,
                name: `Node ${i}`,
                domain: `n${i}.nodes.zelto.test`,
                port: 443,
                protocol: 'j6wss',
                node: { ipv4: '198.51.100.20', country: 'SG', load: 10 },
              });
            kit.service.state.selfHostedTunnels = [TUNNEL];
            kit.service.state.config.j6.active_tunnel = TUNNEL;
          },
        });
        await until(() => page.evaluate(() => !!document.querySelector('[data-testid="bottom-navigation"]')), { timeout: 20_000, message: 'the frame' });
        for (const route of ROUTES) {
          await page.evaluate((path) => {
            history.pushState({}, '', path);
            dispatchEvent(new PopStateEvent('popstate'));
          }, route);
          await check(page, `${language} ${width}px ${route}`, problems);
          if (route === '/') {
            await page.evaluate(() => document.querySelector('[data-testid="connect-collapse-bar"]').click());
            await check(page, `${language} ${width}px / with the connect control collapsed`, problems);
            await page.screenshot({ path: h.screenshotPath(`feedback-room-dashboard-collapsed-${language}-${width}.png`) });
            await page.evaluate(() => document.querySelector('[data-testid="connect-collapse-bar"]').click());
          }
        }
        await page.context().close();
      }
      assert.deepEqual(problems, [], `the feedback button covers:\n  ${problems.join('\n  ')}`);
    },
    { timeout: 240_000 },
  ],
];
