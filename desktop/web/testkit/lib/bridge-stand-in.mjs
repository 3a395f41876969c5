// Stand-in of the desktop program's bridge (the page side of its wire contract): the page calls
//   window.webkit.messageHandlers.zelto.postMessage({cmd, args}) -> Promise
// and reads window.__ZELTO_OS__. Every call goes to this object in Node, which records it; the http plug-in's
// requests are sent to the test's stand-ins (127.0.0.1:1777 maps to the service stand-in), and nothing is
// ever opened, exited or written outside the test.
import http from 'node:http';

const SHELL_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);
const NOT_GRANTED = new Set(['plugin:clipboard-manager|read_text', 'plugin:store|get', 'plugin:store|set']);

// Runs in the page before any of its scripts.
function pageBridge(os) {
  window.__ZELTO_OS__ = os;
  const postMessage = async (message) => {
    const { cmd, args } = message ?? {};
    const reply = await window.__zeltoTestkitBridge(cmd, args === undefined ? null : args);
    if ('error' in reply) throw new Error(reply.error);
    return reply.value;
  };
  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { zelto: { postMessage } } },
    configurable: false,
    writable: false,
  });
}

function argError(cmd, key, type) {
  return new Error(`invalid args \`${key}\` for command \`${cmd}\`: expected ${type}`);
}

export class BridgeStandIn {
  // hosts: "127.0.0.1:1777"-style authority -> base URL of the stand-in that answers it.
  constructor({ version = '0.3.18', locale = 'en-US', updateStatus = null, hosts = {}, os } = {}) {
    this.version = version;
    this.locale = locale;
    this.updateStatus = updateStatus;
    this.hosts = hosts;
    this.os = os ?? { platform: 'linux', arch: 'x86_64', family: 'unix', version: '6.1.0-testkit' };
    this.calls = [];
    this.clipboard = '';
    this.listeners = new Map(); // eventId -> event name
    this.nextId = 1;
    this.requests = new Map(); // rid -> { config, controller }
    this.bodies = new Map(); // rid -> text
    // The log upload's answer, or a function of the request's params that makes it.
    this.uploadResult = { success: true, uploaded_files: [], error: null };
  }

  // Installs the bridge into a page (before its first navigation).
  async install(page) {
    this.page = page;
    await page.exposeFunction('__zeltoTestkitBridge', async (cmd, args) => {
      this.calls.push({ cmd, args, time: Date.now() });
      try {
        return { value: (await this.#handle(cmd, args ?? {})) ?? null };
      } catch (error) {
        return { error: error.message };
      }
    });
    await page.addInitScript(pageBridge, this.os);
  }

  commands(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  // Delivers an event to every listener the page registered for it.
  async emit(event, payload) {
    const ids = [...this.listeners].filter(([, name]) => name === event).map(([id]) => id);
    await this.page.evaluate(
      ({ event, ids, payload }) => {
        for (const id of ids) window.dispatchEvent(new CustomEvent('zelto:event', { detail: { event, id, payload } }));
      },
      { event, ids, payload },
    );
    return ids.length;
  }

  async #handle(cmd, args) {
    const text = (key) => {
      if (typeof args[key] !== 'string') throw argError(cmd, key, 'a string');
      return args[key];
    };
    const number = (key) => {
      if (!Number.isInteger(args[key])) throw argError(cmd, key, 'an integer');
      return args[key];
    };
    switch (cmd) {
      case 'get_locale':
        return this.locale;
      case 'set_locale':
        this.locale = text('locale');
        return null;
      case 'get_app_dir':
        return '/tmp/zelto-testkit/app';
      case 'show_window':
      case 'hide_window':
        return null;
      case 'apply_update_now':
        throw new Error('No update available');
      case 'get_update_status':
        return this.updateStatus;
      case 'check_update_now':
        return 'No update available';
      case 'get_windows_service_logs':
        text('providerName');
        number('maxCount');
        return [];
      case 'upload_service_log_command':
        if (args.params === null || typeof args.params !== 'object' || typeof args.params.reason !== 'string') {
          throw argError(cmd, 'params', 'UploadLogParams');
        }
        return typeof this.uploadResult === 'function' ? this.uploadResult(args.params) : this.uploadResult;
      case 'plugin:app|version':
        return this.version;
      case 'plugin:http|fetch':
        return this.#fetch(args.clientConfig, cmd);
      case 'plugin:http|fetch_send':
        return this.#send(number('rid'));
      case 'plugin:http|fetch_read_body': {
        const rid = number('rid');
        if (!this.bodies.has(rid)) throw new Error(`unknown body rid ${rid}`);
        const body = this.bodies.get(rid);
        this.bodies.delete(rid);
        return body;
      }
      case 'plugin:http|fetch_cancel': {
        this.requests.get(number('rid'))?.controller.abort();
        return null;
      }
      case 'plugin:clipboard-manager|write_text':
        this.clipboard = text('text');
        return null;
      case 'plugin:event|listen': {
        const event = text('event');
        number('handler');
        const id = this.nextId++;
        this.listeners.set(id, event);
        return id;
      }
      case 'plugin:event|unlisten':
        text('event');
        this.listeners.delete(number('eventId'));
        return null;
      case 'plugin:process|exit':
        number('code');
        return null;
      case 'plugin:shell|open':
        return this.#open(cmd, text('path'));
      case 'plugin:opener|open_url':
        return this.#open(cmd, text('url'));
      default:
        if (NOT_GRANTED.has(cmd)) throw new Error(`${cmd} not allowed by the capability grant`);
        throw new Error(`Command ${cmd} not found`);
    }
  }

  #open(cmd, target) {
    let url;
    try {
      url = new URL(target);
    } catch {
      throw new Error(`${cmd}: not an allowed address: ${target}`);
    }
    if (!SHELL_SCHEMES.has(url.protocol)) throw new Error(`${cmd}: not an allowed address: ${target}`);
    return null; // recorded in calls; never opened
  }

  #fetch(config, cmd) {
    if (!config || typeof config !== 'object' || typeof config.url !== 'string' || typeof config.method !== 'string') {
      throw argError(cmd, 'clientConfig', 'ClientConfig');
    }
    let url;
    try {
      url = new URL(config.url);
    } catch {
      throw new Error(`url not allowed on the configured scope: ${config.url}`);
    }
    const inScope = url.protocol === 'http:' && ['localhost', '127.0.0.1'].includes(url.hostname) && url.port !== '' && !url.username && !url.password;
    if (!inScope) throw new Error(`url not allowed on the configured scope: ${config.url}`);
    const rid = this.nextId++;
    this.requests.set(rid, { config, url, controller: new AbortController() });
    return rid;
  }

  #send(rid) {
    const request = this.requests.get(rid);
    if (!request) throw new Error(`unknown request rid ${rid}`);
    const { config, url, controller } = request;
    const target = this.hosts[`${url.hostname === 'localhost' ? '127.0.0.1' : url.hostname}:${url.port}`];
    const failed = (cause) => new Error(`error sending request for url (${config.url}): ${cause}`);
    if (!target) return Promise.reject(failed('Connection refused (os error 111)'));
    const mapped = new URL(url.pathname + url.search, target);
    const headers = Object.fromEntries(Array.isArray(config.headers) ? config.headers : []);
    const data = config.data ?? null;
    return new Promise((resolve, reject) => {
      const req = http.request(mapped, { method: config.method, headers, signal: controller.signal }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('error', (e) => reject(failed(e.message)));
        res.on('end', () => {
          this.requests.delete(rid);
          const bodyRid = this.nextId++;
          this.bodies.set(bodyRid, Buffer.concat(chunks).toString('utf8'));
          resolve({
            status: res.statusCode,
            statusText: res.statusMessage,
            url: config.url,
            headers: Object.entries(res.headers).map(([k, v]) => [k, String(v)]),
            rid: bodyRid,
          });
        });
      });
      req.on('error', (e) => {
        this.requests.delete(rid);
        reject(
          controller.signal.aborted ? new Error('Request cancelled') : failed(e.code === 'ECONNREFUSED' ? 'Connection refused (os error 111)' : e.message),
        );
      });
      if (data !== null) req.write(typeof data === 'string' ? data : JSON.stringify(data));
      req.end();
    });
  }
}
