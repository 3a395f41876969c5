// Loopback stand-in of the provider's cloud API: every path the interface calls, answered from in-memory data
// with the cloud's envelope {code, message, data}. Log-in codes are "123456". Speaks https when given a
// certificate (the service sends its bearer token only over https), else plain http.
//
// `override(method, path, handler)` replaces one path's answer (e.g. an HTML page or a stall);
// every request is kept in `log` with its headers and decoded body.
import { randomUUID } from 'node:crypto';
import { LoopbackServer, readBody } from './http.mjs';
import { makeAccessToken } from './token.mjs';

export const LOGIN_CODE = '123456';
const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

// The cloud's own codes.
export const CloudCode = {
  OK: 0,
  BAD_PARAMS: 400001,
  BAD_CODE: 400003,
  UNAUTHORIZED: 401,
  MEMBERSHIP_EXPIRED: 402,
  NOT_FOUND: 404,
  CONFLICT: 422,
};

const ok = (data) => (data === undefined ? { code: 0, message: 'success' } : { code: 0, message: 'success', data });
const failure = (code, message) => ({ code, message });
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function defaultAppConfig() {
  return {
    appLinks: { baseURL: 'https://zelto.test', installPath: '/install', discoveryPath: '/discovery' },
    minClientVersion: '0.3.0',
    inviteReward: { purchaseRewardDays: 7, inviterPurchaseRewardDays: 15 },
  };
}

export class CloudStandIn extends LoopbackServer {
  // tls: { cert, key } PEM texts for https, or null for http.
  constructor({ tls = null } = {}) {
    super((req, res) => this.#serve(req, res), tls);
    this.log = [];
    this.overrides = new Map();
    this.users = new Map(); // email -> user
    this.tokens = new Map(); // access token -> { email, udid }
    this.refreshTokens = new Map();
    this.appConfig = defaultAppConfig();
    this.plans = [
      { pid: '1m', month: 1, price: 999, originPrice: 1299, highlight: false },
      { pid: '1y', month: 12, price: 5999, originPrice: 15588, highlight: true },
      { pid: '3m', month: 3, price: 2599, originPrice: 3897, highlight: false },
    ];
    this.campaigns = { SPRING: { id: 'c1', description: '20% off', percentOff: 20 } };
    this.tunnels = [
      { id: 1, name: 'Tokyo 1', domain: 'jp1.nodes.zelto.test', port: 443, protocol: 'j6wss', node: { ipv4: '198.51.100.11', country: 'JP', load: 35 } },
      { id: 2, name: 'Frankfurt 1', domain: 'de1.nodes.zelto.test', port: 8443, protocol: 'j6wss', node: { ipv4: '198.51.100.12', country: 'DE', load: 80 } },
    ];
    this.routes = this.#routes();
  }

  // handler(request) -> envelope, or { raw: text, status, contentType }, or 'stall'.
  override(method, path, handler) {
    this.overrides.set(`${method} ${path}`, handler);
  }

  // Adds (or replaces) a user; answers the record.
  addUser(email, fields = {}) {
    const user = {
      uuid: randomUUID(),
      email,
      expiredAt: now() + 30 * DAY,
      isRetailer: false,
      inviteCode: 'ZT' + Math.random().toString(36).slice(2, 8).toUpperCase(),
      language: 'en-US',
      devices: [],
      members: [],
      histories: [],
      inviteCodes: [],
      tickets: [],
      orders: [],
      wallet: { balance: 0, totalIncome: 0, availableBalance: 0 },
      retailerStats: {
        level: 1,
        paidUserCount: 0,
        firstOrderPercent: 20,
        renewalPercent: 10,
        nextLevel: 2,
        progressPercent: 0,
        nextLevelRequirement: 10,
        needContentProof: false,
      },
      ...fields,
    };
    this.users.set(email, user);
    return user;
  }

  // Gives the user (added when new) an invite code: `fields` over those of a code the cloud makes (no counters
  // yet, the reward days of the app's configuration); answers the record.
  addInviteCode(email, fields = {}) {
    return this.#addInviteCode(this.users.get(email) ?? this.addUser(email), fields);
  }

  // A token for the user on a device, as a log-in would give (for tests that start logged in).
  issueToken(email, udid, remark = 'Test Device') {
    const user = this.users.get(email) ?? this.addUser(email);
    this.#registerDevice(user, udid, remark);
    return this.#issue(user, udid).accessToken;
  }

  requests(method, path) {
    return this.log.filter((r) => r.method === method && r.path === path);
  }

  #issue(user, udid) {
    const accessToken = makeAccessToken({ userId: this.#userId(user), deviceId: udid, exp: now() + 30 * DAY });
    const refreshToken = randomUUID();
    this.tokens.set(accessToken, { email: user.email, udid });
    this.refreshTokens.set(refreshToken, { email: user.email, udid });
    return { accessToken, refreshToken };
  }

  #userId(user) {
    return [...this.users.keys()].indexOf(user.email) + 1;
  }

  #registerDevice(user, udid, remark) {
    const device = user.devices.find((d) => d.udid === udid);
    if (device) device.tokenLastUsedAt = now();
    else user.devices.push({ udid, remark, tokenLastUsedAt: now() });
  }

  async #serve(req, res) {
    const url = new URL(req.url, 'http://x');
    const { text } = await readBody(req);
    let body = null;
    let bodyError = false;
    if (text) {
      try {
        body = JSON.parse(text);
      } catch {
        bodyError = true;
      }
    }
    const entry = { time: Date.now(), method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, rawBody: text };
    this.log.push(entry);
    const request = { method: req.method, path: url.pathname, query: url.searchParams, body: body ?? {}, headers: req.headers };

    let answer;
    const override = this.overrides.get(`${req.method} ${url.pathname}`);
    if (override) answer = await override(request);
    else if (bodyError) answer = failure(CloudCode.BAD_PARAMS, 'invalid request body');
    else answer = this.#route(request);
    if (answer === 'stall') return; // ended by stop()
    if (answer && answer.raw !== undefined) {
      res.writeHead(answer.status ?? 200, { 'Content-Type': answer.contentType ?? 'text/html' });
      return res.end(answer.raw);
    }
    // The cloud's HTTP status mirrors its code where one fits; callers must not rely on it.
    const status = answer.code === 0 ? 200 : answer.code === 401 ? 401 : answer.code === 404 ? 404 : 400;
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify(answer));
  }

  #route(request) {
    const segments = request.path.split('/').filter(Boolean).map(decodeURIComponent);
    for (const route of this.routes) {
      if (route.method !== request.method) continue;
      const params = match(route.pattern, segments);
      if (!params) continue;
      request.params = params;
      if (route.auth) {
        const session = this.tokens.get((request.headers.authorization ?? '').replace(/^Bearer /, ''));
        const user = session && this.users.get(session.email);
        if (!user || !user.devices.some((d) => d.udid === session.udid)) return failure(401, 'Unauthorized');
        request.user = user;
        request.udid = session.udid;
        if (route.auth === 'member' && user.expiredAt <= now()) return failure(402, 'Membership expired');
      }
      return route.handle(request);
    }
    return failure(CloudCode.NOT_FOUND, 'Not Found');
  }

  #routes() {
    const route = (method, pattern, auth, handle) => ({ method, pattern: pattern.split('/').filter(Boolean), auth, handle });
    const page = (items, query) => {
      const p = Math.max(0, Number(query.get('page') ?? 0) | 0);
      const size = Math.max(1, Number(query.get('pageSize') ?? 20) | 0);
      return { items: items.slice(p * size, (p + 1) * size), pagination: { page: p, pageSize: size, total: items.length } };
    };
    const text = (value) => typeof value === 'string';
    return [
      route('POST', '/api/auth/code', false, ({ body }) => {
        if (!text(body.email) || !EMAIL.test(body.email)) return failure(CloudCode.BAD_PARAMS, 'invalid email');
        return ok({ isActivated: this.users.has(body.email) });
      }),
      route('POST', '/api/auth/login', false, ({ body }) => {
        if (!text(body.email) || !EMAIL.test(body.email) || !text(body.udid) || !body.udid) {
          return failure(CloudCode.BAD_PARAMS, 'invalid parameters');
        }
        if (body.verificationCode !== LOGIN_CODE) return failure(CloudCode.BAD_CODE, 'Invalid verification code');
        const user = this.users.get(body.email) ?? this.addUser(body.email, body.language ? { language: body.language } : {});
        this.#registerDevice(user, body.udid, text(body.remark) ? body.remark : '');
        return ok(this.#issue(user, body.udid));
      }),
      route('POST', '/api/auth/refresh', false, ({ body }) => {
        const session = this.refreshTokens.get(body.refreshToken);
        const user = session && this.users.get(session.email);
        if (!user) return failure(401, 'Unauthorized');
        this.refreshTokens.delete(body.refreshToken);
        return ok(this.#issue(user, session.udid));
      }),
      route('GET', '/api/user/info', true, ({ user, udid }) => ok(this.#userInfo(user, udid))),
      route('PUT', '/api/user/language', true, ({ user, body }) => {
        if (!text(body.language) || !body.language) return failure(CloudCode.BAD_PARAMS, 'language is required');
        user.language = body.language;
        return ok();
      }),
      route('POST', '/api/user/email/send-bind-verification', true, ({ user, body }) => {
        if (!text(body.email) || !EMAIL.test(body.email)) return failure(CloudCode.BAD_PARAMS, 'invalid email');
        if (body.email !== user.email && this.users.has(body.email)) return failure(CloudCode.CONFLICT, 'email already in use');
        return ok();
      }),
      route('POST', '/api/user/email/update-email', true, ({ user, body }) => {
        if (!text(body.email) || !EMAIL.test(body.email)) return failure(CloudCode.BAD_PARAMS, 'invalid email');
        if (body.verificationCode !== LOGIN_CODE) return failure(CloudCode.BAD_CODE, 'Invalid verification code');
        if (body.email !== user.email && this.users.has(body.email)) return failure(CloudCode.CONFLICT, 'email already in use');
        this.users.delete(user.email);
        for (const session of this.tokens.values()) if (session.email === user.email) session.email = body.email;
        user.email = body.email;
        this.users.set(user.email, user);
        return ok();
      }),
      route('GET', '/api/user/devices', true, ({ user }) => ok({ items: structuredClone(user.devices) })),
      route('DELETE', '/api/user/devices/:udid', true, ({ user, params }) => {
        const index = user.devices.findIndex((d) => d.udid === params.udid);
        if (index < 0) return failure(CloudCode.NOT_FOUND, 'device not found');
        user.devices.splice(index, 1);
        return ok();
      }),
      route('PUT', '/api/user/devices/:udid/remark', true, ({ user, params, body }) => {
        const device = user.devices.find((d) => d.udid === params.udid);
        if (!device) return failure(CloudCode.NOT_FOUND, 'device not found');
        if (!text(body.remark)) return failure(CloudCode.BAD_PARAMS, 'remark is required');
        device.remark = body.remark;
        return ok();
      }),
      route('GET', '/api/user/members', true, ({ user }) => ok({ items: user.members.map((m) => this.#memberRecord(m)) })),
      route('POST', '/api/user/members', true, ({ user, body }) => {
        if (!text(body.memberEmail) || !EMAIL.test(body.memberEmail)) return failure(CloudCode.BAD_PARAMS, 'invalid email');
        const inUse = this.users.has(body.memberEmail) || [...this.users.values()].some((u) => u.members.some((m) => m.email === body.memberEmail));
        if (inUse) return failure(CloudCode.CONFLICT, 'email already in use');
        const member = { uuid: randomUUID(), email: body.memberEmail, expiredAt: 0 };
        user.members.push(member);
        return ok(this.#memberRecord(member));
      }),
      route('DELETE', '/api/user/members/:uuid', true, ({ user, params }) => {
        const index = user.members.findIndex((m) => m.uuid === params.uuid);
        if (index < 0) return failure(CloudCode.NOT_FOUND, 'member not found');
        user.members.splice(index, 1);
        return ok();
      }),
      route('GET', '/api/user/pro-histories', true, ({ user, query }) => {
        const type = query.get('type');
        return ok(
          page(
            user.histories.filter((h) => !type || h.type === type),
            query,
          ),
        );
      }),
      route('POST', '/api/user/ticket', true, ({ user, body }) => {
        if (!text(body.subject) || !body.subject || !text(body.content) || !body.content) {
          return failure(CloudCode.BAD_PARAMS, 'subject and content are required');
        }
        user.tickets.push({ subject: body.subject, content: body.content, feedbackId: body.feedbackId ?? null });
        return ok();
      }),
      route('GET', '/api/plans', false, () => ok({ items: structuredClone(this.plans) })),
      route('POST', '/api/user/orders', true, ({ user, body }) => this.#order(user, body)),
      route('GET', '/api/app/config', false, () => ok(structuredClone(this.appConfig))),
      route('GET', '/api/tunnels', 'member', ({ query }) => {
        const protocol = query.get('protocol');
        return ok({ items: this.tunnels.filter((t) => !protocol || t.protocol === protocol).map(({ protocol: _, ...t }) => t) });
      }),
      route('GET', '/api/invite/my-codes', true, ({ user, query }) => ok(page(user.inviteCodes, query))),
      route('GET', '/api/invite/my-codes/latest', true, ({ user }) => ok(user.inviteCodes.at(-1) ?? this.#newInviteCode(user))),
      route('POST', '/api/invite/my-codes', true, ({ user }) => ok(this.#newInviteCode(user))),
      route('PUT', '/api/invite/my-codes/:code/remark', true, ({ user, params, body }) => {
        const code = user.inviteCodes.find((c) => c.code === params.code);
        if (!code) return failure(CloudCode.NOT_FOUND, 'invite code not found');
        if (!text(body.remark)) return failure(CloudCode.BAD_PARAMS, 'remark is required');
        code.remark = body.remark;
        return ok();
      }),
      route('GET', '/api/invite/my-codes/:code/share-link', true, ({ user, params, query }) => {
        if (!user.inviteCodes.some((c) => c.code === params.code)) return failure(CloudCode.NOT_FOUND, 'invite code not found');
        const days = Number(query.get('expiresInDays'));
        if (!Number.isInteger(days) || days < 0) return failure(CloudCode.BAD_PARAMS, 'invalid expiresInDays');
        return ok({ shareLink: `https://zelto.test/i/${encodeURIComponent(params.code)}?d=${days}` });
      }),
      route('GET', '/api/wallet', true, ({ user }) => ok(structuredClone(user.wallet))),
      route('GET', '/api/retailer/stats', true, ({ user }) => (user.isRetailer ? ok(structuredClone(user.retailerStats)) : failure(403, 'not a reseller'))),
    ];
  }

  #userInfo(user, udid) {
    const device = user.devices.find((d) => d.udid === udid);
    return {
      uuid: user.uuid,
      expiredAt: user.expiredAt,
      isRetailer: user.isRetailer,
      inviteCode: user.inviteCode,
      language: user.language,
      loginIdentifies: [{ type: 'email', value: user.email }],
      device: { udid, remark: device?.remark ?? '' },
    };
  }

  #memberRecord(member) {
    return { uuid: member.uuid, expiredAt: member.expiredAt, loginIdentifies: [{ type: 'email', value: member.email }] };
  }

  #newInviteCode(user) {
    return structuredClone(this.#addInviteCode(user));
  }

  #addInviteCode(user, fields = {}) {
    const code = {
      code: Math.random().toString(36).slice(2, 10),
      remark: '',
      registerCount: 0,
      purchaseCount: 0,
      purchaseReward: 0,
      createdAt: now(),
      config: { purchaseRewardDays: this.appConfig.inviteReward?.purchaseRewardDays ?? 0 },
      ...fields,
    };
    user.inviteCodes.push(code);
    return code;
  }

  #order(user, body) {
    const plan = this.plans.find((p) => p.pid === body.plan);
    if (!plan) return failure(CloudCode.BAD_PARAMS, 'unknown plan');
    const uuids = Array.isArray(body.forUserUUIDs) ? body.forUserUUIDs : [];
    if (uuids.some((id) => !user.members.some((m) => m.uuid === id))) return failure(CloudCode.BAD_PARAMS, 'unknown member');
    const targets = (body.forMyself ? 1 : 0) + uuids.length;
    if (targets === 0) return failure(CloudCode.BAD_PARAMS, 'no purchase target');
    let campaign;
    if (body.campaignCode) {
      campaign = this.campaigns[String(body.campaignCode).toUpperCase()];
      if (!campaign) return failure(CloudCode.BAD_PARAMS, 'Invalid campaign code');
    }
    const originAmount = plan.originPrice * targets;
    const planAmount = plan.price * targets;
    const payAmount = campaign ? Math.round((planAmount * (100 - campaign.percentOff)) / 100) : planAmount;
    const order = { uuid: randomUUID(), payAmount, originAmount, ...(campaign ? { campaign: { id: campaign.id, description: campaign.description } } : {}) };
    if (body.preview) return ok({ order });
    user.orders.push(order);
    return ok({ order, payUrl: `https://zelto.test/pay/${order.uuid}` });
  }
}

// Matches ":name" segments; answers the captured values or null.
function match(pattern, segments) {
  if (pattern.length !== segments.length) return null;
  const params = {};
  for (let i = 0; i < pattern.length; i++) {
    if (pattern[i].startsWith(':')) params[pattern[i].slice(1)] = segments[i];
    else if (pattern[i] !== segments[i]) return null;
  }
  return params;
}
