import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { frameReady, isShown, logInThroughDialog, loggedIn, sleep } from '../lib/ui.mjs';

// Answers of a previous user, still fresh in the answer cache when someone else logs in.
const previousUser = {
  'zelto_cache:api:tunnels': JSON.stringify({
    data: { items: [{ id: 99, name: 'Old User Node', domain: 'old.nodes.zelto.test', port: 443, node: { ipv4: '198.51.100.99', country: 'FR' } }] },
    expireAt: Date.now() + 3_600_000,
  }),
  'zelto_cache:api:user_info': JSON.stringify({
    data: { expiredAt: 1, loginIdentifies: [{ type: 'email', value: 'old@example.test' }] },
    expireAt: Date.now() + 3_600_000,
  }),
};

const tunnelRequests = (service) => service.requests('/api/exec', 'api_request').filter((r) => r.params?.path === '/api/tunnels?protocol=j6wss');

async function connectLabel(page) {
  return page.getByTestId('connect-button').getAttribute('aria-label');
}

export default [
  [
    'log-in with the mailed code shows the cloud nodes and no cached answer of a previous user',
    async (h) => {
      const { page, service, cloud } = await h.openApp({ storage: previousUser });
      await frameReady(page);
      await page.getByRole('button', { name: 'Login to Get' }).click();
      await page.getByRole('dialog').getByLabel('Email Address').fill('  New.User@example.test ');
      assert.equal(await page.getByRole('dialog').getByLabel('Email Address').inputValue(), 'New.User@example.test');
      await page.screenshot({ path: h.screenshotPath('login-dialog.png') });
      await page.getByRole('dialog').getByLabel('Email Address').fill('');
      await logInThroughDialog(page, 'New.User@example.test');
      await until(() => isShown(page.getByRole('radio', { name: 'Tokyo 1' })), { message: 'the cloud node Tokyo 1' });
      assert.ok(await isShown(page.getByRole('radio', { name: 'Frankfurt 1' })));
      assert.equal(await isShown(page.getByText('Old User Node')), false, 'no node of the previous user');
      const login = service.requests('/api/exec', 'login')[0].params;
      assert.deepEqual(Object.keys(login).sort(), ['email', 'language', 'remark', 'verificationCode']);
      assert.equal(login.email, 'New.User@example.test');
      assert.equal(tunnelRequests(service).length, 1, 'the node list was asked for, not read from the old cache');
      const stored = await page.evaluate(() =>
        Object.keys(localStorage)
          .filter((k) => k.startsWith('zelto_cache:'))
          .map((k) => [k, localStorage.getItem(k)]),
      );
      assert.ok(!JSON.stringify(stored).includes('old@example.test') && !JSON.stringify(stored).includes('Old User Node'), 'old answers are gone');
      assert.ok(cloud.users.has('New.User@example.test'));
    },
    { timeout: 60_000 },
  ],

  [
    'picking a node sends set_config with its j6wss URL, then the connect control starts; looks follow the state',
    async (h) => {
      const { page, service } = await h.openApp({ setUp: loggedIn() });
      service.connectStepMs = 2500; // long enough for the 2 s status poll to see each step
      await frameReady(page);
      const tokyo = page.getByRole('radio', { name: 'Tokyo 1' });
      await until(() => isShown(tokyo), { message: 'the cloud node Tokyo 1' });
      assert.equal(await page.getByTestId('connect-button').isDisabled(), true, 'nothing picked yet: disabled');

      await tokyo.click();
      await until(async () => (await tokyo.getAttribute('aria-checked')) === 'true', { message: 'the row marked' });
      const setConfig = service.requests('/core', 'set_config').at(-1).params;
      assert.deepEqual(setConfig.j6.active_tunnel, { id: '1', name: 'Tokyo 1', url: 'j6wss://jp1.nodes.zelto.test?addrs=198.51.100.11:443' });
      assert.equal(setConfig.proxy_rule, 'cn_whitelist', 'the rest of the record is kept');

      const seen = [];
      const watch = setInterval(async () => {
        const label = await connectLabel(page).catch(() => null);
        if (label && seen.at(-1) !== label) seen.push(label);
      }, 100);
      try {
        await page.getByTestId('connect-button').click();
        await page.mouse.move(1, 1);
        await until(() => service.requests('/core', 'start').length === 1, { message: 'the start request' });
        assert.ok(service.requests('/core', 'start')[0].time > service.requests('/core', 'set_config').at(-1).time);
        await until(async () => (await connectLabel(page)) === 'Connected', { timeout: 10_000, message: 'Connected' });
        assert.equal(await page.getByTestId('connect-button').getAttribute('data-visual'), 'connected');
        assert.equal(await tokyo.getAttribute('aria-disabled'), 'true', 'rows are disabled while connected');
        await page.screenshot({ path: h.screenshotPath('dashboard-connected.png') });
        await page.getByTestId('connect-button').click();
        await page.mouse.move(1, 1);
        await until(async () => (await connectLabel(page)) === 'Disconnected', { timeout: 10_000, message: 'Disconnected' });
      } finally {
        clearInterval(watch);
      }
      const last = await connectLabel(page);
      if (seen.at(-1) !== last) seen.push(last);
      const order = ['Connecting...', 'Connected', 'Disconnecting...', 'Disconnected'];
      let at = 0;
      for (const label of order) {
        at = seen.indexOf(label, at);
        assert.ok(at >= 0, `${label} in order among the labels seen: ${seen.join(' → ')}`);
      }
      assert.equal(service.requests('/core', 'stop').length, 1);
    },
    { timeout: 60_000 },
  ],

  [
    'the control starts what the list marks: a stored self-hosted tunnel with anonymity on; a guest without a node gets the log-in dialog',
    async (h) => {
      const listed = { id: 's1', name: 'Home', url: 'j6wss://home.example.test?addrs=192.0.2.7:443' };
      let { page, service } = await h.openApp({
        setUp: ({ service }) => {
          service.state.selfHostedTunnels = [listed];
          service.state.config.j6.active_tunnel = { ...listed, url: listed.url + '&anonymity=1' };
        },
      });
      await frameReady(page);
      const home = page.getByRole('radio', { name: 'Home' });
      await until(async () => (await home.getAttribute('aria-checked').catch(() => null)) === 'true', { message: 'the stored tunnel marked' });
      await until(() => page.getByTestId('connect-button').isEnabled(), { message: 'the control enabled' });
      await page.getByTestId('connect-button').click();
      await until(() => service.requests('/core', 'start').length === 1, { message: 'the start request' });
      assert.equal(service.requests('/core', 'set_config').length, 0, 'nothing stored anew');
      await h.closeAll();

      ({ page, service } = await h.openApp());
      await frameReady(page);
      await until(() => isShown(page.getByRole('button', { name: 'Login to Get' })), { message: 'the guest empty state' });
      await page.getByTestId('connect-button').click();
      await until(() => isShown(page.getByRole('dialog').getByLabel('Email Address')), { message: 'the log-in dialog' });
      assert.equal(service.requests('/core', 'start').length, 0);
    },
    { timeout: 60_000 },
  ],

  [
    'a refresh of the node list within 10 s makes no request; after 10 s it asks again',
    async (h) => {
      const { page, service } = await h.openApp({ setUp: loggedIn() });
      await frameReady(page);
      await until(() => isShown(page.getByRole('radio', { name: 'Tokyo 1' })), { message: 'the cloud node list' });
      const firstAt = Date.now();
      assert.equal(tunnelRequests(service).length, 1);
      const refresh = page.getByRole('button', { name: 'Refresh Now' });
      await refresh.click();
      await sleep(500);
      assert.equal(tunnelRequests(service).length, 1, 'answered from the cache');
      await sleep(Math.max(0, 10_500 - (Date.now() - firstAt)));
      await refresh.click();
      await until(() => tunnelRequests(service).length === 2, { message: 'a second node-list request' });
    },
    { timeout: 60_000 },
  ],

  [
    'the service down 25 s, up, down 12 s: exactly two silent log uploads',
    async (h) => {
      const { page, service, bridge } = await h.openApp();
      await frameReady(page);
      await until(() => service.requests('/core', 'status').length >= 1, { message: 'a status poll' });
      const uploads = () => bridge.commands('upload_service_log_command').filter((c) => c.args.params.reason === 'service_connection_timeout');
      await service.stop();
      await sleep(25_000);
      assert.equal(uploads().length, 1, 'one upload in the first episode');
      const polls = service.requests('/core', 'status').length;
      await service.start();
      await until(() => service.requests('/core', 'status').length > polls, { timeout: 5000, message: 'a good poll' });
      await sleep(300);
      await service.stop();
      await sleep(12_000);
      await service.start();
      await sleep(500);
      const made = uploads();
      assert.equal(made.length, 2, `${made.length} uploads`);
      for (const { args } of made) {
        assert.equal(args.params.email, null, 'a guest');
        assert.equal(args.params.platform, 'linux');
        assert.equal(args.params.version, '0.3.18');
        assert.ok(args.params.failureDurationMs >= 10_000 && args.params.failureDurationMs < 12_500, `after ${args.params.failureDurationMs} ms`);
      }
    },
    { timeout: 90_000 },
  ],
];
