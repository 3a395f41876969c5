import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { frameReady } from '../lib/ui.mjs';

export default [
  [
    'start-up goes through the bridge: version, language push, window shown, exact service requests',
    async (h) => {
      const { page, bridge, service } = await h.openApp();
      await frameReady(page);
      for (const cmd of ['plugin:app|version', 'show_window']) assert.ok(bridge.commands(cmd).length >= 1, cmd);
      assert.deepEqual(bridge.commands('set_locale')[0]?.args, { locale: 'en-US' });
      assert.equal(bridge.commands('plugin:clipboard-manager|read_text').length, 0);

      await until(() => service.requests('/core', 'status').length >= 1, { message: 'a status request' });
      const status = service.requests('/core', 'status')[0];
      assert.equal(status.body, '{"action":"status","params":{}}');
      assert.equal(status.headers['content-type'], 'application/json');
      const userInfo = await until(() => service.requests('/api/exec', 'api_request').find((r) => r.params?.path === '/api/user/info'), {
        message: 'the user-info request',
      });
      assert.deepEqual(JSON.parse(userInfo.body), { action: 'api_request', params: { method: 'GET', path: '/api/user/info' } });

      // Every request the interface made went through the http plug-in to loopback.
      for (const call of bridge.commands('plugin:http|fetch')) {
        assert.match(call.args.clientConfig.url, /^http:\/\/127\.0\.0\.1:1777\/(core|api\/exec)$/);
      }
    },
  ],
];
