import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { bottomBar, frameReady, isShown } from '../lib/ui.mjs';

const bodyStyle = (page) =>
  page.evaluate(() => {
    const { width, height, transform, transformOrigin } = document.body.style;
    return { width, height, transform, transformOrigin, shownWidth: document.body.getBoundingClientRect().width };
  });

export default [
  [
    'at 320 px the 430 px design is scaled down and the bottom bar is the navigation',
    async (h) => {
      const { page, console } = await h.openApp({ width: 320, height: 640 });
      await frameReady(page);
      const scale = 320 / 430;
      const style = await bodyStyle(page);
      assert.equal(style.width, '430px');
      assert.ok(Math.abs(parseFloat(style.height) - 640 / scale) < 0.5, style.height);
      const factor = parseFloat(/scale\(([\d.]+)\)/.exec(style.transform)?.[1]);
      assert.ok(Math.abs(factor - scale) < 1e-4, style.transform);
      assert.match(style.transformOrigin, /^(top left|left top|0px 0px)/);
      assert.ok(Math.abs(style.shownWidth - 320) < 0.5, `body shown ${style.shownWidth} px wide`);
      assert.ok(
        console.some((l) => l.endsWith('[Viewport] Scaling UI: 0.7442x (window: 320x640, design width: 430)')),
        'scaling logged',
      );

      const bar = await bottomBar(page);
      assert.deepEqual(bar.labels, ['Dashboard', 'Activate', 'Invite', 'Discover', 'Account'], 'guest items, labels shown');
      assert.deepEqual(bar.selected, ['Dashboard']);
      assert.equal(bar.height, 56);
      assert.ok(Math.abs(bar.bottom - bar.windowHeight) <= 1, `bar bottom ${bar.bottom} of ${bar.windowHeight}`);
      for (const drawerOnly of ['Devices', 'Authorization History', 'Help']) {
        assert.equal(await isShown(page.getByText(drawerOnly, { exact: true })), false, `${drawerOnly} is a drawer item`);
      }

      await page.getByText('Account', { exact: true }).click();
      await until(async () => new URL(page.url()).pathname === '/account', { message: 'navigation to /account' });
      // The tab's screen loads on first use; the bar marks it once the route has rendered.
      await until(async () => (await bottomBar(page))?.selected.join() === 'Account', { timeout: 5000, message: 'Account marked in the bar' });

      await page.setViewportSize({ width: 480, height: 800 });
      await until(async () => (await bodyStyle(page)).transform === '', { message: 'scaling removed at 480 px' });
      const wide = await bodyStyle(page);
      assert.deepEqual([wide.width, wide.height], ['', '']);
      assert.ok(
        console.some((l) => l.endsWith('[Viewport] No scaling needed (window: 480x800)')),
        'no-scaling logged',
      );
      assert.ok(await bottomBar(page), 'still the mobile layout below 768 px');
    },
  ],

  [
    'a logged-in reseller sees "Purchase" and "Reseller" in the bottom bar',
    async (h) => {
      const { page } = await h.openApp({
        width: 375,
        height: 700,
        setUp: ({ cloud, service }) => {
          service.token = cloud.issueToken('reseller@zelto.test', service.udid);
          cloud.users.get('reseller@zelto.test').isRetailer = true;
        },
      });
      await frameReady(page);
      await until(async () => (await bottomBar(page)).labels.join() === 'Dashboard,Purchase,Reseller,Discover,Account', {
        message: 'the logged-in reseller items',
        timeout: 10_000,
      });
    },
  ],
];
