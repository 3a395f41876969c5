import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { frameReady, isShown, sleep } from '../lib/ui.mjs';

const stopped = [
  [
    'the service-alert bar shows after 10 s without the service and clears at the next good poll',
    async (h) => {
      const { page, service } = await h.openApp({ width: 400, height: 800 });
      await frameReady(page);
      await until(() => service.requests('/core', 'status').length >= 2, { message: 'two status polls' });
      const bar = page.getByText('Service Connection Failed', { exact: true });
      assert.equal(await isShown(bar), false);

      await service.stop();
      const stoppedAt = Date.now();
      await sleep(7000);
      assert.equal(await isShown(bar), false, 'no bar before 10 s of failure');
      await until(() => isShown(bar), { timeout: 10_000, message: 'the service-alert bar' });
      assert.ok(Date.now() - stoppedAt >= 9500, `bar after ${Date.now() - stoppedAt} ms`);
      assert.ok(await isShown(page.getByRole('button', { name: 'Resolve' })));

      const pollsBefore = service.requests('/core', 'status').length;
      await service.start();
      await until(async () => !(await isShown(bar)), { timeout: 8000, message: 'the bar to clear' });
      assert.ok(service.requests('/core', 'status').length > pollsBefore, 'cleared by a good poll');
      assert.equal(service.requests('/core', 'upgrade_service').length, 0, 'same version: no upgrade request');
    },
    { timeout: 60_000 },
  ],
];

// A service that accepts the connection but never answers: each status request is given up after its
// time-out, so they do not pile up, and the failure is reported like a refused connection.
const hung = [
  [
    'a hung service: status requests time out without piling up, and the bar shows',
    async (h) => {
      const { page, service, bridge } = await h.openApp({ width: 400, height: 800 });
      await frameReady(page);
      const bar = page.getByText('Service Connection Failed', { exact: true });
      service.hang('/core', 'status');
      const hungAt = Date.now();
      await until(() => isShown(bar), { timeout: 25_000, message: 'the service-alert bar' });
      assert.ok(Date.now() - hungAt >= 10_000, `bar after ${Date.now() - hungAt} ms`);
      assert.ok(bridge.commands('plugin:http|fetch_cancel').length >= 1, 'timed-out requests are cancelled');
      assert.ok(service.maxPending <= 4, `${service.maxPending} status requests open at once`);
      service.release();
      await until(async () => !(await isShown(bar)), { timeout: 8000, message: 'the bar to clear' });
    },
    { timeout: 60_000 },
  ],
];

export default [...stopped, ...hung];
