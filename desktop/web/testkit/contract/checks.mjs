// The contract of the service's loopback interface as the web interface relies on it: one list of checks run
// against the service stand-in and against the real zelto-service, so the stand-in cannot drift.
//
// Each check gets { service (contract/client.mjs), cloud (the cloud stand-in behind the service, or null),
// cloudUnavailable (why the cloud checks cannot run, or null) }.
import assert from 'node:assert/strict';
import { skip } from '../lib/runner.mjs';
import { LOGIN_CODE } from '../lib/cloud-stand-in.mjs';

// Skips the check when this service does not have the action yet (it answers "Unsupported action").
async function needAction(service, action, params) {
  const r = await service.core(action, params);
  if (r.code === 400 && r.message === 'Unsupported action') skip(`this zelto-service has no "${action}" action yet`);
  return r;
}

const SERVICE_STATES = ['disconnected', 'connecting', 'connected', 'reconnecting', 'disconnecting', 'error'];

export const controlChecks = [
  [
    'status answers the ControlStatus envelope',
    async ({ service }) => {
      for (const params of [undefined, null, {}]) {
        const r = await service.request('POST', '/core', params === undefined ? { action: 'status' } : { action: 'status', params });
        assert.equal(r.status, 200);
        assert.match(r.headers['content-type'], /^application\/json/);
        const { code, message, data } = r.json;
        assert.equal(code, 0);
        assert.equal(message, 'Status retrieved successfully');
        assert.ok(SERVICE_STATES.includes(data.state), data.state);
        assert.equal(data.running, data.state !== 'disconnected');
        assert.equal(typeof data.startAt, 'number');
        assert.equal(typeof data.serviceVersion, 'string');
        assert.ok(data.serviceVersion.length > 0);
        assert.equal(typeof data.networkAvailable, 'boolean');
        if ('retrying' in data) assert.equal(data.retrying, true);
      }
    },
  ],

  [
    'malformed requests are refused with the plain texts',
    async ({ service }) => {
      const cases = [
        ['GET', '/core', undefined, 405, 'Method not allowed'],
        ['PUT', '/core', '{"action":"status"}', 405, 'Method not allowed'],
        ['POST', '/core', '', 400, 'Invalid JSON body'],
        ['POST', '/core', 'not json', 400, 'Invalid JSON body'],
        ['POST', '/core', '{"action":"status","params":[1]}', 400, 'Invalid JSON body'],
        ['POST', '/core', '{"action":"status","params":"x"}', 400, 'Invalid JSON body'],
        ['POST', '/core', '{"params":{}}', 400, 'Action required'],
        ['POST', '/core', '{"action":""}', 400, 'Action required'],
        ['GET', '/api/exec', undefined, 405, 'Method not allowed'],
        ['POST', '/api/exec', '{}', 400, 'Action required'],
        ['POST', '/api/exec', '{"action":""}', 400, 'Action required'],
        ['POST', '/api/exec', '{"action":', 400, 'Invalid JSON body'],
      ];
      for (const [method, path, body, status, text] of cases) {
        const r = await service.request(method, path, body);
        assert.equal(r.status, status, `${method} ${path} ${body}`);
        assert.equal(r.text, text + '\n', `${method} ${path} ${body}`);
        assert.match(r.headers['content-type'], /^text\/plain/);
      }
    },
  ],

  [
    'unknown actions answer envelopes with HTTP 200',
    async ({ service }) => {
      const core = await service.request('POST', '/core', { action: 'no_such_action' });
      assert.equal(core.status, 200);
      assert.equal(core.text, '{"code":400,"message":"Unsupported action","data":null}\n');
      const api = await service.request('POST', '/api/exec', { action: 'no_such_action', params: { a: 1 } });
      assert.equal(api.status, 200);
      assert.equal(api.text, '{"code":400,"message":"Unknown action: no_such_action"}\n');
    },
  ],

  [
    'local origins get the cross-origin headers, foreign ones are refused',
    async ({ service }) => {
      for (const origin of ['http://localhost:1420', 'http://127.0.0.1']) {
        for (const path of ['/core', '/api/exec']) {
          const preflight = await service.request('OPTIONS', path, undefined, { Origin: origin });
          assert.equal(preflight.status, 204, `${path} ${origin}`);
          assert.equal(preflight.text, '');
          assert.equal(preflight.headers['access-control-allow-origin'], origin);
          assert.equal(preflight.headers['access-control-allow-methods'], 'GET, POST, PUT, DELETE, OPTIONS');
          assert.equal(preflight.headers['access-control-allow-headers'], 'Content-Type, Authorization');
          assert.equal(preflight.headers['access-control-allow-credentials'], 'true');
        }
        const r = await service.request('POST', '/core', { action: 'status' }, { Origin: origin });
        assert.equal(r.json.code, 0);
        assert.equal(r.headers['access-control-allow-origin'], origin);
      }
      const foreign = await service.request('POST', '/core', { action: 'status' }, { Origin: 'http://localhost.example.org' });
      assert.equal(foreign.status, 403);
      const rebound = await service.request('POST', '/core', { action: 'status' }, { Host: 'evil.example' });
      assert.equal(rebound.status, 403);
    },
  ],

  [
    'get_config answers the defaults of a fresh data folder',
    async ({ service }) => {
      const r = await service.core('get_config');
      assert.deepEqual(r, {
        code: 0,
        message: '获取成功',
        data: {
          version: 4,
          socks5: { listen_at: '127.0.0.1:1080' },
          j6: { active_tunnel: null },
          proxy_rule: 'cn_whitelist',
          filter: { enabled: false, allowed_macs: [], default_action: 'direct' },
        },
      });
    },
  ],

  [
    'set_config replaces the record whole and refuses bad rules',
    async ({ service }) => {
      const original = (await service.core('get_config')).data;
      try {
        const saved = await service.request('POST', '/core', {
          action: 'set_config',
          params: { version: 1, socks5: { listen_at: '127.0.0.1:<1081&>' }, proxy_rule: 'global', unknown_key: 1 },
        });
        // HTML-sensitive characters go out escaped, as the service's encoder writes them.
        assert.match(saved.text, /"listen_at":"127\.0\.0\.1:\\u003c1081\\u0026\\u003e"/);
        assert.deepEqual(saved.json, {
          code: 0,
          message: 'Config saved',
          data: {
            version: 4,
            socks5: { listen_at: '127.0.0.1:<1081&>' },
            j6: { active_tunnel: null },
            proxy_rule: 'global',
            filter: { enabled: false, allowed_macs: [], default_action: '' },
          },
        });
        assert.deepEqual((await service.core('get_config')).data, saved.json.data);

        const badRule = await service.core('set_config', { ...original, proxy_rule: 'everything' });
        assert.equal(badRule.code, 422);
        assert.match(badRule.message, /^Invalid rule type: /);
        const badParams = await service.core('set_config', { ...original, version: 'four' });
        assert.deepEqual([badParams.code, badParams.message], [400, 'Invalid parameters']);
        assert.deepEqual((await service.core('get_config')).data, saved.json.data, 'a refused record changes nothing');
      } finally {
        await service.core('set_config', original);
      }
    },
  ],

  [
    'get_self_hosted_tunnels answers a bare array',
    async ({ service }) => {
      assert.deepEqual(await service.core('get_self_hosted_tunnels'), { code: 0, message: 'Self-hosted tunnels', data: [] });
    },
  ],

  [
    'stop is accepted while disconnected and changes nothing',
    async ({ service }) => {
      assert.deepEqual(await service.core('stop'), {
        code: 0,
        message: 'VPN stop request accepted',
        data: { accepted: true, message: 'VPN stop request accepted, poll status for updates' },
      });
      const status = await service.core('status');
      assert.equal(status.data.state, 'disconnected');
      assert.equal(status.data.running, false);
      assert.equal(status.data.startAt, 0);
    },
  ],

  [
    'the connect flow: start reads the tunnel URL the interface writes, and stop returns to disconnected',
    async ({ service }) => {
      // As buildTunnelUrl writes a cloud node (the same text is in its tests); a TEST-NET address that is never reached.
      const tunnel = { id: '1', name: 'Contract node', url: 'j6wss://jp1.nodes.zelto.test?addrs=198.51.100.11:443' };
      const original = (await service.core('get_config')).data;
      const statusUntil = async (done, what) => {
        const deadline = Date.now() + 15_000;
        for (;;) {
          const status = (await service.core('status')).data;
          if (done(status)) return status;
          if (Date.now() > deadline) throw new Error(`status never ${what}: ${JSON.stringify(status)}`);
          await new Promise((r) => setTimeout(r, 200));
        }
      };
      try {
        const saved = await service.core('set_config', { ...original, j6: { active_tunnel: tunnel } });
        assert.equal(saved.code, 0);
        assert.deepEqual(saved.data.j6.active_tunnel, tunnel);
        const started = await service.core('start');
        assert.deepEqual([started.code, started.message], [0, 'VPN start request accepted']);
        const running = await statusUntil((s) => s.state !== 'disconnected', 'left disconnected');
        assert.ok(['connecting', 'connected', 'reconnecting', 'error'].includes(running.state), running.state);
        assert.equal(running.running, true);
        const settled = await statusUntil((s) => s.state !== 'connecting', 'settled');
        if (settled.error) assert.doesNotMatch(settled.error.message, /tunnel URL|no active tunnel/, 'the URL was read');
        assert.equal((await service.core('stop')).code, 0);
        const stopped = await statusUntil((s) => s.state === 'disconnected', 'back to disconnected');
        assert.deepEqual([stopped.running, stopped.startAt], [false, 0]);
      } finally {
        await service.core('stop');
        await service.core('set_config', original);
      }
    },
  ],

  [
    'set_log_level upper-cases known levels and falls back to INFO',
    async ({ service }) => {
      await needAction(service, 'set_log_level', { level: 'info' });
      for (const [level, expected] of [
        ['debug', 'DEBUG'],
        ['Warn', 'WARN'],
        ['verbose', 'INFO'],
        [undefined, 'INFO'],
      ]) {
        const r = await service.core('set_log_level', level === undefined ? {} : { level });
        assert.equal(r.code, 0);
        assert.equal(r.message, 'Log level set');
        assert.equal(r.data.level, expected, String(level));
        for (const key of ['path', 'mode', 'max_size', 'max_backups', 'max_age', 'compress']) assert.ok(key in r.data, key);
      }
      assert.deepEqual(await service.core('set_log_level', { level: 5 }), { code: 400, message: 'Invalid parameters', data: null });
      await service.core('set_log_level', { level: 'info' });
    },
  ],
];

function needCloud({ cloud, cloudUnavailable }) {
  if (!cloud || cloudUnavailable) skip(cloudUnavailable ?? 'no cloud stand-in');
  return cloud;
}

const EMAIL = 'contract@zelto.test';

export const cloudChecks = [
  [
    'api_request needs a path; cloud errors pass through unchanged',
    async (ctx) => {
      const cloud = needCloud(ctx);
      const { service } = ctx;
      assert.deepEqual(await service.exec('api_request', {}), { code: 400, message: 'path is required' });
      assert.deepEqual(await service.exec('api_request', { method: 'GET' }), { code: 400, message: 'path is required' });
      const guest = await service.api('GET', '/api/user/info');
      assert.deepEqual([guest.code, guest.message], [401, 'Unauthorized']);
      assert.equal(cloud.requests('GET', '/api/user/info').at(-1).headers.authorization, undefined);
      const badEmail = await service.api('POST', '/api/auth/code', { email: 'nope', language: 'en-US' });
      assert.deepEqual([badEmail.code, badEmail.message], [400001, 'invalid email']);
      const missing = await service.api('GET', '/api/no/such/path');
      assert.equal(missing.code, 404);
    },
  ],

  [
    'login with a wrong code passes 400003 through and stores nothing',
    async (ctx) => {
      needCloud(ctx);
      const { service } = ctx;
      const wrong = await service.exec('login', { email: EMAIL, verificationCode: '000000', remark: 'New Device', language: 'en-US' });
      assert.deepEqual([wrong.code, wrong.message], [400003, 'Invalid verification code']);
      assert.equal((await service.api('GET', '/api/user/info')).code, 401);
      const notObject = await service.exec('login', 'x');
      assert.equal(notObject.code, 400);
      assert.match(notObject.message, /^invalid login parameters: /);
    },
  ],

  [
    'login stores the token, later requests carry it',
    async (ctx) => {
      const cloud = needCloud(ctx);
      const { service } = ctx;
      const code = await service.api('POST', '/api/auth/code', { email: EMAIL, language: 'en-US' });
      assert.equal(code.code, 0);
      assert.equal(typeof code.data.isActivated, 'boolean');

      const login = await service.exec('login', { email: EMAIL, verificationCode: LOGIN_CODE, remark: 'New Device', language: 'en-US', udid: 'forged' });
      assert.equal(login.code, 0, login.message);
      const sent = cloud.requests('POST', '/api/auth/login').at(-1);
      assert.equal(sent.headers.authorization, undefined);
      assert.notEqual(sent.body.udid, 'forged', 'the service puts its own device identity in');
      assert.ok(sent.body.udid);
      assert.deepEqual(
        Object.keys(sent.body).filter((k) => k !== 'udid'),
        ['email', 'verificationCode', 'remark', 'language'],
      );

      const info = await service.api('GET', '/api/user/info');
      assert.equal(info.code, 0, info.message);
      assert.deepEqual(info.data.loginIdentifies, [{ type: 'email', value: EMAIL }]);
      assert.equal(info.data.device.udid, sent.body.udid);
      const carried = cloud.requests('GET', '/api/user/info').at(-1);
      assert.match(carried.headers.authorization, /^Bearer [\w-]+\.[\w-]+\.[\w-]+$/);
      assert.equal(carried.headers['user-agent'], 'zelto-api/1.0 (linux; amd64)');
      assert.equal(carried.headers['content-type'], 'application/json; charset=utf-8');
      assert.equal(carried.rawBody, '', 'GET without a body');
    },
  ],

  [
    'methods, bodies and query strings reach the cloud unchanged',
    async (ctx) => {
      const cloud = needCloud(ctx);
      const { service } = ctx;
      const udid = cloud.requests('POST', '/api/auth/login').at(-1).body.udid;
      const remarkPath = `/api/user/devices/${encodeURIComponent(udid)}/remark`;
      const put = await service.api('PUT', remarkPath, { remark: 'Desk <1> & "two"' });
      assert.equal(put.code, 0, put.message);
      const sent = cloud.log.at(-1);
      assert.equal(sent.method, 'PUT');
      assert.deepEqual(sent.body, { remark: 'Desk <1> & "two"' });
      const devices = await service.api('GET', '/api/user/devices');
      assert.equal(devices.data.items.find((d) => d.udid === udid).remark, 'Desk <1> & "two"');

      const histories = await service.api('GET', '/api/user/pro-histories?page=0&pageSize=5&type=reward');
      assert.deepEqual(histories.data.pagination, { page: 0, pageSize: 5, total: 0 });
      assert.equal(cloud.log.at(-1).query, '?page=0&pageSize=5&type=reward');

      const added = await service.api('POST', '/api/user/members', { memberEmail: 'member@zelto.test' });
      assert.equal(added.code, 0);
      const again = await service.api('POST', '/api/user/members', { memberEmail: 'member@zelto.test' });
      assert.deepEqual([again.code, again.message], [422, 'email already in use']);
      const removed = await service.api('DELETE', `/api/user/members/${encodeURIComponent(added.data.uuid)}`);
      assert.equal(removed.code, 0);
      assert.equal(cloud.log.at(-1).method, 'DELETE');
    },
  ],

  [
    'every cloud path the interface calls answers through the service',
    async (ctx) => {
      const cloud = needCloud(ctx);
      const { service } = ctx;
      const user = cloud.users.get(EMAIL);
      user.isRetailer = true;
      const udid = cloud.requests('POST', '/api/auth/login').at(-1).body.udid;
      const code = (await service.api('POST', '/api/invite/my-codes')).data.code;
      const member = (await service.api('POST', '/api/user/members', { memberEmail: 'team@zelto.test' })).data;
      const calls = [
        ['POST', '/api/auth/code', { email: EMAIL, language: 'en-US' }, (d) => d.isActivated === true],
        ['GET', '/api/user/info', undefined, (d) => d.isRetailer === true && typeof d.expiredAt === 'number'],
        ['PUT', '/api/user/language', { language: 'zh-CN' }],
        ['POST', '/api/user/email/send-bind-verification', { email: 'new@zelto.test' }],
        ['GET', '/api/user/devices', undefined, (d) => d.items.some((x) => x.udid === udid)],
        ['PUT', `/api/user/devices/${encodeURIComponent(udid)}/remark`, { remark: 'Desk' }],
        ['GET', '/api/user/members', undefined, (d) => d.items.some((m) => m.uuid === member.uuid)],
        ['GET', '/api/user/pro-histories?page=0&pageSize=20', undefined, (d) => Array.isArray(d.items) && d.pagination.page === 0],
        ['POST', '/api/user/ticket', { subject: 'Slow', content: 'It is slow', feedbackId: 'f-1' }],
        ['GET', '/api/plans', undefined, (d) => d.items.length > 0],
        [
          'POST',
          '/api/user/orders',
          { preview: true, plan: '1y', campaignCode: '', forMyself: true, forUserUUIDs: [member.uuid] },
          (d) => d.order.payAmount > 0 && !d.payUrl,
        ],
        [
          'POST',
          '/api/user/orders',
          { preview: false, plan: '1m', campaignCode: 'spring', forMyself: true, forUserUUIDs: [] },
          (d) => d.order.campaign && d.payUrl,
        ],
        ['GET', '/api/app/config', undefined, (d) => typeof d.minClientVersion === 'string'],
        ['GET', '/api/tunnels?protocol=j6wss', undefined, (d) => d.items.every((t) => t.domain && t.node.ipv4)],
        ['GET', '/api/invite/my-codes?page=0&pageSize=100', undefined, (d) => d.items.some((c) => c.code === code)],
        ['GET', '/api/invite/my-codes/latest', undefined, (d) => d.code === code],
        ['PUT', `/api/invite/my-codes/${encodeURIComponent(code)}/remark`, { remark: 'friends' }],
        ['GET', `/api/invite/my-codes/${encodeURIComponent(code)}/share-link?expiresInDays=7`, undefined, (d) => d.shareLink.startsWith('https://')],
        ['GET', '/api/wallet', undefined, (d) => 'availableBalance' in d],
        ['GET', '/api/retailer/stats', undefined, (d) => d.level >= 1],
        ['DELETE', `/api/user/members/${encodeURIComponent(member.uuid)}`],
        ['POST', '/api/user/email/update-email', { email: 'renamed@zelto.test', verificationCode: '000000' }, null, 400003],
      ];
      try {
        for (const [method, path, body, accept, expected = 0] of calls) {
          const r = await service.api(method, path, body);
          assert.equal(r.code, expected, `${method} ${path}: ${r.message}`);
          if (accept) assert.ok(accept(r.data), `${method} ${path}: ${JSON.stringify(r.data)}`);
          const sent = cloud.log.at(-1);
          assert.equal(`${sent.method} ${sent.path}${sent.query}`, `${method} ${path}`, 'reaches the cloud unchanged');
        }
      } finally {
        user.isRetailer = false;
      }
    },
  ],

  [
    'an expired membership passes 402 through',
    async (ctx) => {
      const cloud = needCloud(ctx);
      const user = cloud.users.get(EMAIL);
      const expiredAt = user.expiredAt;
      user.expiredAt = 1;
      try {
        const r = await ctx.service.api('GET', '/api/tunnels?protocol=j6wss');
        assert.deepEqual([r.code, r.message], [402, 'Membership expired']);
      } finally {
        user.expiredAt = expiredAt;
      }
      assert.equal((await ctx.service.api('GET', '/api/tunnels?protocol=j6wss')).code, 0);
    },
  ],

  [
    'a cloud answer that is not an envelope is a 500 parse failure',
    async (ctx) => {
      const cloud = needCloud(ctx);
      cloud.override('GET', '/api/wallet', () => ({ raw: '<html><body>502 Bad Gateway</body></html>', status: 502 }));
      try {
        const r = await ctx.service.api('GET', '/api/wallet');
        assert.equal(r.code, 500);
        assert.match(r.message, /^failed to parse response: /);
      } finally {
        cloud.overrides.delete('GET /api/wallet');
      }
    },
  ],

  [
    'logout clears the token; it can be repeated',
    async (ctx) => {
      const cloud = needCloud(ctx);
      const { service } = ctx;
      for (let i = 0; i < 2; i++) {
        const r = await service.request('POST', '/api/exec', { action: 'logout' });
        assert.equal(r.text, '{"code":0,"message":"success"}\n');
      }
      const after = await service.api('GET', '/api/user/info');
      assert.equal(after.code, 401);
      assert.equal(cloud.requests('GET', '/api/user/info').at(-1).headers.authorization, undefined);
    },
  ],
];
