import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { frameReady, isShown } from '../lib/ui.mjs';

export default [
  [
    'an "update-ready" event shows the update bar; its buttons reach the shell',
    async (h) => {
      const { page, bridge } = await h.openApp();
      await frameReady(page);
      const text = page.getByText('is ready to install');
      assert.equal(await isShown(text), false);
      await until(() => bridge.listeners.size > 0, { message: 'a native event listener' });
      const delivered = await bridge.emit('update-ready', { current_version: '0.3.18', new_version: '0.4.0', release_notes: 'Fixes' });
      assert.equal(delivered, 1, 'one listener for update-ready');
      await text.waitFor({ timeout: 5000 });
      assert.ok(await isShown(page.getByText('v0.4.0', { exact: true })));

      await page.getByRole('button', { name: 'Update Now' }).click();
      await until(() => bridge.commands('apply_update_now').length === 1, { message: 'apply_update_now' });
      await page.getByRole('button', { name: 'Later' }).click();
      await until(async () => !(await isShown(text)), { message: 'the bar to go' });
    },
  ],
];
