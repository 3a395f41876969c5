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

// The screens around an outage, at the window's size and at the narrowest: the control says the state is
// unknown rather than what the service said last; the service-error page sits below the bar (its back button
// uncovered) and leaves by itself once the service answers again.
const outage = [388, 320].map((width) => [
  `an outage at ${width} px: the control's state unknown, the error page below the bar, back once the service answers`,
  async (h) => {
    const tunnel = { id: 's1', name: 'Home', url: 'j6wss://home.example.test?addrs=192.0.2.7:443' };
    const { page, service } = await h.openApp({
      width,
      height: width === 388 ? 864 : 720,
      setUp: ({ service }) => {
        service.state.selfHostedTunnels = [tunnel];
        service.state.config.j6.active_tunnel = tunnel;
        service.setStatus({ state: 'connected', running: true, startAt: 1 });
      },
    });
    await frameReady(page);
    const control = page.getByTestId('connect-button');
    await until(async () => (await control.getAttribute('aria-label')) === 'Connected', { message: 'the control reading Connected' });

    await service.stop();
    await until(async () => (await control.getAttribute('aria-label')) === 'Status unknown', { timeout: 5000, message: 'the unknown state' });
    assert.equal(await control.isDisabled(), true, 'nothing to press while the service is away');
    const bar = page.getByTestId('service-alert-bar');
    await until(() => isShown(bar), { timeout: 15_000, message: 'the service-alert bar' });
    assert.equal(await control.getAttribute('aria-label'), 'Status unknown');
    await page.screenshot({ path: h.screenshotPath(`outage-dashboard-${width}.png`) });

    await page.getByRole('button', { name: 'Resolve' }).click();
    const back = page.getByRole('button', { name: 'Back' });
    await until(() => isShown(page.getByRole('heading', { name: 'Service Error' })), { message: 'the service-error page' });
    const barBox = await bar.boundingBox();
    const backBox = await back.boundingBox();
    assert.ok(backBox.y >= barBox.y + barBox.height, `the back button (top ${backBox.y}) under the bar (bottom ${barBox.y + barBox.height})`);
    const fabBox = await page.getByTestId('feedback-button').boundingBox();
    assert.ok(fabBox.y >= backBox.y + backBox.height, `the feedback button (top ${fabBox.y}) clear of the back button (bottom ${backBox.y + backBox.height})`);
    await page.screenshot({ path: h.screenshotPath(`outage-service-error-${width}.png`) });

    await service.start();
    const answeredAt = Date.now();
    await until(async () => (await control.isVisible()) && (await control.getAttribute('aria-label')) === 'Connected', {
      timeout: 5000,
      message: 'the connection screen back with the service state',
    });
    assert.ok(Date.now() - answeredAt < 5000);
    assert.equal(await isShown(bar), false, 'the bar gone');
  },
  { timeout: 60_000 },
]);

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

export default [...stopped, ...outage, ...hung];
