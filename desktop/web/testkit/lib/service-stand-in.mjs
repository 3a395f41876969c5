// Loopback stand-in of zelto-service's control interface: POST /core and /api/exec answered from a script.
//
// Each action has an answer: an envelope object, or a function (params, request) returning one (sync or
// async). `hang(path, action)` keeps matching requests open until stop(); `fail(path, action, mode)` answers
// them with a transport-level failure. Cloud actions (login, logout, api_request) go to a cloud stand-in the
// way the service's own client does. Every request is kept in `log`.
import http from 'node:http';
import https from 'node:https';
import { LoopbackServer, readBody, sendJSON, sendText } from './http.mjs';
import { tokenDeviceId } from './token.mjs';

export const SERVICE_VERSION = '0.3.18';
export const USER_AGENT = 'zelto-api/1.0 (linux; amd64)';
const CLOUD_TIMEOUT_MS = 30_000;

export function defaultConfig() {
  return {
    version: 4,
    socks5: { listen_at: '127.0.0.1:1080' },
    j6: { active_tunnel: null },
    proxy_rule: 'cn_whitelist',
    filter: { enabled: false, allowed_macs: [], default_action: 'direct' },
  };
}

const PROXY_RULES = new Set(['global', 'cn_blacklist', 'cn_whitelist']);
const LOG_LEVELS = new Set(['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR']);

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Same acceptance as the service: no Origin, or an http(s) origin on localhost / 127.0.0.1, or the web view's.
export function isLocalOrigin(origin) {
  if (!origin) return true;
  if (origin === 'zelto://localhost') return true;
  let url;
  try {
    url = new URL(origin);
  } catch {
    return false;
  }
  return (url.protocol === 'http:' || url.protocol === 'https:') && (url.hostname === 'localhost' || url.hostname === '127.0.0.1');
}

function isLoopbackHost(host, port) {
  if (!host) return false;
  return [`127.0.0.1:${port}`, `localhost:${port}`, `[::1]:${port}`, '127.0.0.1', 'localhost'].includes(host.toLowerCase());
}

function corsHeaders(origin) {
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'Access-Control-Allow-Headers': 'Content-Type, Authorization',
    'Access-Control-Allow-Credentials': 'true',
  };
}

export class ServiceStandIn extends LoopbackServer {
  // cloudUrl: base URL of the cloud stand-in (http or https); cloudCa: PEM text trusted for https.
  constructor({ version = SERVICE_VERSION, udid = 'testkit-device-0001', cloudUrl = null, cloudCa = null } = {}) {
    super((req, res) => this.#serve(req, res));
    this.version = version;
    this.udid = udid;
    this.cloudUrl = cloudUrl;
    this.cloudCa = cloudCa;
    this.log = [];
    this.token = '';
    this.state = {
      status: { state: 'disconnected', running: false, startAt: 0, serviceVersion: version, networkAvailable: true },
      config: defaultConfig(),
      selfHostedTunnels: [],
      logLevel: 'INFO',
      speedtest: {},
    };
    this.core = new Map(Object.entries(this.#defaultCoreActions()));
    this.api = new Map(Object.entries(this.#defaultApiActions()));
    this.connectStepMs = 300; // how long "connecting" and "disconnecting" last
    this.hangs = [];
    this.failures = [];
    this.pending = 0; // hung requests still open
    this.maxPending = 0;
  }

  // Sets the answer of a control action (path "/core") or a cloud action ("/api/exec").
  answer(path, action, answer) {
    this.#table(path).set(action, answer);
  }

  // Sets fields of the status record that "status" answers.
  setStatus(fields) {
    Object.assign(this.state.status, fields);
  }

  // Requests of that action stay unanswered until stop() or release().
  hang(path, action) {
    this.hangs.push({ path, action });
  }

  // mode: "reset" (connection dropped), "text" (HTTP 500 plain text), "html" (HTTP 200 HTML page).
  fail(path, action, mode = 'reset') {
    this.failures.push({ path, action, mode });
  }

  release() {
    this.hangs = [];
    this.failures = [];
  }

  requests(path, action) {
    return this.log.filter((r) => r.path === path && (action === undefined || r.action === action));
  }

  #table(path) {
    if (path === '/core') return this.core;
    if (path === '/api/exec') return this.api;
    throw new Error(`no action table for ${path}`);
  }

  async #serve(req, res) {
    const { text, tooLarge } = await readBody(req);
    if (tooLarge) return sendText(res, 413, 'Request Entity Too Large');
    if (!isLoopbackHost(req.headers.host, this.port)) return sendText(res, 403, 'Forbidden');
    const path = new URL(req.url, 'http://x').pathname;
    if (path === '/ping') return sendText(res, 200, 'pong');
    if (path !== '/core' && path !== '/api/exec') return sendText(res, 404, '404 page not found');
    const origin = req.headers.origin ?? '';
    if (!isLocalOrigin(origin)) return sendText(res, 403, 'Forbidden');
    const cors = corsHeaders(origin);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      return res.end();
    }
    if (req.method !== 'POST') return sendText(res, 405, 'Method not allowed', cors);

    const entry = { time: Date.now(), path, method: req.method, headers: req.headers, body: text };
    this.log.push(entry);
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      return sendText(res, 400, 'Invalid JSON body', cors);
    }
    if (!isPlainObject(request)) return sendText(res, 400, 'Invalid JSON body', cors);
    let params = request.params;
    if (path === '/core') {
      if (params === undefined || params === null) params = {};
      if (!isPlainObject(params)) return sendText(res, 400, 'Invalid JSON body', cors);
    }
    if (request.action !== undefined && typeof request.action !== 'string') {
      return sendText(res, 400, 'Invalid JSON body', cors);
    }
    const action = request.action ?? '';
    entry.action = action;
    entry.params = params;
    if (!action) return sendText(res, 400, 'Action required', cors);

    if (this.hangs.some((h) => h.path === path && h.action === action)) {
      // Left open until the caller gives up or stop() ends it.
      this.pending++;
      this.maxPending = Math.max(this.maxPending, this.pending);
      res.on('close', () => this.pending--);
      return;
    }
    const failure = this.failures.find((f) => f.path === path && f.action === action);
    if (failure) return this.#failWith(res, failure.mode);

    const answer = await this.#run(path, action, params, req);
    entry.answer = answer;
    sendJSON(res, 200, answer, cors);
  }

  #failWith(res, mode) {
    if (mode === 'text') return sendText(res, 500, 'Internal Server Error');
    if (mode === 'html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      return res.end('<html><body>Bad Gateway</body></html>');
    }
    res.socket.destroy();
  }

  async #run(path, action, params, req) {
    const answer = this.#table(path).get(action);
    if (answer === undefined) {
      return path === '/core' ? { code: 400, message: 'Unsupported action', data: null } : { code: 400, message: `Unknown action: ${action}` };
    }
    return typeof answer === 'function' ? await answer(params, req) : structuredClone(answer);
  }

  #defaultCoreActions() {
    const ok = (message, data = null) => ({ code: 0, message, data });
    const accepted = (what) =>
      ok(`VPN ${what} request accepted`, {
        accepted: true,
        message: `VPN ${what} request accepted, poll status for updates`,
      });
    return {
      status: () => ok('Status retrieved successfully', structuredClone(this.state.status)),
      start: () => (this.#start(), accepted('start')),
      stop: () => (this.#stop(), accepted('stop')),
      get_config: () => ok('获取成功', structuredClone(this.state.config)),
      set_config: (params) => this.#setConfig(params),
      get_self_hosted_tunnels: () => ok('Self-hosted tunnels', structuredClone(this.state.selfHostedTunnels)),
      upgrade_service: () =>
        ok('Service will restart to complete upgrade', {
          upgrading: true,
          message: 'Service will restart in 500ms, please wait for reconnection',
        }),
      set_log_level: (params) => {
        if (params.level !== undefined && typeof params.level !== 'string') {
          return { code: 400, message: 'Invalid parameters', data: null };
        }
        const level = String(params.level ?? '').toUpperCase();
        this.state.logLevel = LOG_LEVELS.has(level) ? level : 'INFO';
        return ok('Log level set', {
          level: this.state.logLevel,
          path: '/var/lib/zelto/logs/service.log',
          mode: 'file',
          max_size: 100,
          max_backups: 7,
          max_age: 30,
          compress: true,
        });
      },
      speedtest: (params) => {
        if (params.force_direct !== undefined && typeof params.force_direct !== 'boolean') {
          return { code: 400, message: 'Invalid parameters', data: null };
        }
        this.state.speedtest = { status: 'running', forced_direct: Boolean(params.force_direct) };
        return ok('Speedtest started', { started: true, forced_direct: Boolean(params.force_direct) });
      },
      get_speedtest_status: () => ok('Speedtest status', { forced_direct: false, ...this.state.speedtest, status: this.state.speedtest.status ?? '' }),
      fix_network: () => ok('Network settings opened', { action: 'opened_settings' }),
    };
  }

  // The way the service moves: start only from "disconnected", through "connecting" to "connected" (or to
  // "error" 511 without an active tunnel); stop from any other state through "disconnecting".
  #start() {
    const status = this.state.status;
    if (status.state !== 'disconnected') return;
    Object.assign(status, { state: 'connecting', running: true, startAt: Math.floor(Date.now() / 1000) });
    delete status.error;
    if (!this.state.config.j6?.active_tunnel) {
      Object.assign(status, { state: 'error', error: { code: 511, message: 'no active tunnel configured' } });
      return;
    }
    setTimeout(() => status.state === 'connecting' && Object.assign(status, { state: 'connected' }), this.connectStepMs);
  }

  #stop() {
    const status = this.state.status;
    if (status.state === 'disconnected') return;
    Object.assign(status, { state: 'disconnecting' });
    setTimeout(() => Object.assign(status, { state: 'disconnected', running: false, startAt: 0 }), this.connectStepMs);
  }

  #setConfig(params) {
    const invalid = { code: 400, message: 'Invalid parameters', data: null };
    const record = defaultConfig();
    const stringOr = (value, fallback) => (value === undefined || value === null ? fallback : value);
    if (params.version !== undefined && params.version !== null && !Number.isInteger(params.version)) return invalid;
    if (params.proxy_rule !== undefined && params.proxy_rule !== null && typeof params.proxy_rule !== 'string') {
      return invalid;
    }
    // A whole record replaces the stored one; absent keys take their empty values.
    record.socks5 = { listen_at: stringOr(params.socks5?.listen_at, '') };
    record.j6 = { active_tunnel: params.j6?.active_tunnel ?? null };
    record.proxy_rule = stringOr(params.proxy_rule, '');
    record.filter = {
      enabled: Boolean(params.filter?.enabled),
      allowed_macs: params.filter?.allowed_macs ?? [],
      default_action: stringOr(params.filter?.default_action, ''),
    };
    if (record.proxy_rule && !PROXY_RULES.has(record.proxy_rule)) {
      return { code: 422, message: `Invalid rule type: unknown rule type: ${record.proxy_rule}`, data: null };
    }
    this.state.config = record;
    return { code: 0, message: 'Config saved', data: structuredClone(record) };
  }

  #defaultApiActions() {
    return {
      login: (params) => this.#login(params),
      logout: () => {
        this.token = '';
        return { code: 0, message: 'success' };
      },
      api_request: (params) => {
        const p = isPlainObject(params) ? params : {};
        const path = typeof p.path === 'string' ? p.path : '';
        if (!path) return { code: 400, message: 'path is required' };
        if (/^https?:\/\//i.test(path)) return { code: 400, message: 'invalid path' };
        const method = typeof p.method === 'string' && p.method ? p.method : 'GET';
        return this.#cloudCall(method, path, p.body ?? null, this.#usableToken());
      },
    };
  }

  async #login(params) {
    if (!isPlainObject(params)) {
      return { code: 400, message: `invalid login parameters: cannot decode ${JSON.stringify(params)} into LoginParams` };
    }
    const body = {
      email: String(params.email ?? ''),
      verificationCode: String(params.verificationCode ?? ''),
      remark: String(params.remark ?? ''),
    };
    if (params.inviteCode) body.inviteCode = String(params.inviteCode);
    if (params.language) body.language = String(params.language);
    body.udid = this.udid;
    const answer = await this.#cloudCall('POST', '/api/auth/login', body, '');
    const token = answer.code === 0 ? answer.data?.accessToken : '';
    if (token && tokenDeviceId(token) === this.udid) this.token = token;
    return answer;
  }

  #usableToken() {
    return this.token && tokenDeviceId(this.token) === this.udid ? this.token : '';
  }

  // One request to the cloud the way the service's client makes it; the envelope is passed through.
  #cloudCall(method, path, body, token) {
    if (!this.cloudUrl) return Promise.resolve({ code: 500, message: 'request failed: no cloud entry configured' });
    const url = new URL(this.cloudUrl.replace(/\/$/, '') + '/' + path.replace(/^\//, ''));
    const headers = { 'Content-Type': 'application/json; charset=utf-8', 'User-Agent': USER_AGENT };
    if (token) headers.Authorization = `Bearer ${token}`;
    const payload = body === null || body === undefined ? null : JSON.stringify(body);
    if (payload !== null) headers['Content-Length'] = Buffer.byteLength(payload);
    const transport = url.protocol === 'https:' ? https : http;
    return new Promise((resolve) => {
      const req = transport.request(url, { method, headers, ca: this.cloudCa ?? undefined, timeout: CLOUD_TIMEOUT_MS }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('error', (e) => resolve({ code: 500, message: `failed to read response: ${e.message}` }));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let envelope;
          try {
            envelope = JSON.parse(text);
          } catch (e) {
            return resolve({ code: 500, message: `failed to parse response: ${e.message}` });
          }
          if (!isPlainObject(envelope)) {
            return resolve({ code: 500, message: 'failed to parse response: not an envelope' });
          }
          const answer = { code: Number(envelope.code ?? 0), message: String(envelope.message ?? '') };
          if (envelope.data !== undefined) answer.data = envelope.data;
          resolve(answer);
        });
      });
      req.on('timeout', () => req.destroy(new Error('context deadline exceeded')));
      req.on('error', (e) => resolve({ code: 500, message: `request failed: ${e.message}` }));
      if (payload !== null) req.write(payload);
      req.end();
    });
  }
}
