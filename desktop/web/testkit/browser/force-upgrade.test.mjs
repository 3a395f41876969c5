import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { sleep } from '../lib/ui.mjs';

export default [
  [
    'the forced-upgrade dialog cannot be closed and opens the install address',
    async (h) => {
      const { page, bridge } = await h.openApp({
        setUp: ({ cloud }) => {
          cloud.appConfig.minClientVersion = 'v0.4.0';
        },
      });
      const dialog = page.getByRole('dialog', { name: 'Version Too Old, Update Required' });
      await dialog.waitFor({ state: 'visible', timeout: 20_000 });
      await dialog.getByText('Your current app version (0.3.18) is no longer supported. Please update to version 0.4.0 or higher to continue.').waitFor();
      const buttons = dialog.getByRole('button');
      assert.equal(await buttons.count(), 1, 'no close control');
      const update = dialog.getByRole('button', { name: 'Update Now' });
      await until(() => update.evaluate((b) => b === document.activeElement), { timeout: 3000, message: 'the button to have the focus' });

      await page.keyboard.press('Escape');
      await page.mouse.click(3, 3);
      const box = await dialog.boundingBox();
      await page.mouse.click(box.x + box.width / 2, Math.min(box.y + box.height + 8, page.viewportSize().height - 2));
      await sleep(600);
      assert.ok(await dialog.isVisible(), 'Escape and clicks outside leave it open');

      await update.click();
      const opened = await until(() => bridge.calls.find((c) => c.cmd === 'plugin:shell|open' || c.cmd === 'plugin:opener|open_url'), {
        message: 'the install address to be opened',
      });
      assert.equal(opened.args.path ?? opened.args.url, 'https://zelto.test/install');
      assert.ok(await dialog.isVisible(), 'still open after the button');
    },
  ],
];
