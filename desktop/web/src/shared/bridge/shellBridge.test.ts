import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, httpHandlers } from '../../test/fakeNative';
import { api, core, installShellBridge, platform } from './shellBridge';
import { listen, NATIVE_EVENT } from './native';

const ok = { status: 200, body: JSON.stringify({ code: 0, message: 'ok', data: { state: 'disconnected' } }) };

describe('bridge request bodies', () => {
  it.each([
    ['core status without params', () => core.getStatus(), 'http://127.0.0.1:1777/core', { action: 'status', params: {} }],
    ['core start', () => core.start(), 'http://127.0.0.1:1777/core', { action: 'start', params: {} }],
    [
      'core exec with params',
      () => core.exec('set_mode', { mode: 'global' }),
      'http://127.0.0.1:1777/core',
      { action: 'set_mode', params: { mode: 'global' } },
    ],
    ['api logout without params', () => api.exec('logout'), 'http://127.0.0.1:1777/api/exec', { action: 'logout', params: null }],
    [
      'api request',
      () => api.exec('api_request', { method: 'GET', path: '/api/user/info' }),
      'http://127.0.0.1:1777/api/exec',
      { action: 'api_request', params: { method: 'GET', path: '/api/user/info' } },
    ],
  ])('%s', async (_, call, url, body) => {
    const native = installFakeNative(httpHandlers(() => ok));
    await call();
    const fetch = native.calls.find((c) => c.cmd === 'plugin:http|fetch')!;
    expect(fetch.args).toEqual({
      clientConfig: { method: 'POST', url, headers: [['Content-Type', 'application/json']], data: JSON.stringify(body) },
    });
    expect(native.calls.map((c) => c.cmd)).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_read_body']);
    expect(native.calls[2].args).toEqual({ rid: 2 });
  });

  it.each([
    ['plain-text refusal with status 400', () => ({ status: 400, body: 'Invalid JSON body' })],
    ['JSON that is no envelope', () => ({ status: 200, body: 'null' })],
  ])('%s resolves to the -1 transport answer', async (_, answer) => {
    installFakeNative(httpHandlers(answer));
    const res = await core.getStatus();
    expect(res.code).toBe(-1);
    expect(res.message).toBeTruthy();
  });

  it('a refused request resolves to -1 with the refusal text', async () => {
    installFakeNative({
      'plugin:http|fetch': () => {
        throw new Error('url not allowed on the configured scope: http://example.test/');
      },
    });
    expect(await api.exec('logout')).toEqual({ code: -1, message: 'url not allowed on the configured scope: http://example.test/' });
  });

  it('a failure that is not an Error gives "Network error"', async () => {
    window.webkit = { messageHandlers: { zelto: { postMessage: () => Promise.reject('connection refused') } } };
    expect(await core.getStatus()).toEqual({ code: -1, message: 'Network error' });
  });

  describe('time-outs', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it('a hung status request is cancelled after 5 s and answers -1', async () => {
      const handlers = httpHandlers(() => new Promise(() => undefined));
      const native = installFakeNative(handlers);
      const pending = core.getStatus();
      await vi.advanceTimersByTimeAsync(4999);
      expect(native.calls.some((c) => c.cmd === 'plugin:http|fetch_cancel')).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await pending).toEqual({ code: -1, message: 'Request timed out' });
      expect(native.calls.find((c) => c.cmd === 'plugin:http|fetch_cancel')!.args).toEqual({ rid: 1 });
    });

    it('other actions get longer than 5 s', async () => {
      let release: (v: { status: number; body: string }) => void = () => undefined;
      installFakeNative(httpHandlers(() => new Promise((r) => (release = r))));
      const pending = core.start();
      await vi.advanceTimersByTimeAsync(10_000);
      release(ok);
      expect((await pending).code).toBe(0);
    });
  });
});

describe('platform facade and shell commands', () => {
  it.each([
    ['openExternal', () => platform.openExternal('https://example.com/x'), 'plugin:shell|open', { path: 'https://example.com/x' }],
    ['writeClipboard', () => platform.writeClipboard('hello'), 'plugin:clipboard-manager|write_text', { text: 'hello' }],
    ['exit', () => platform.exit(), 'plugin:process|exit', { code: 0 }],
    ['syncLocale', () => platform.syncLocale('en-US'), 'set_locale', { locale: 'en-US' }],
    ['getLocale', () => platform.getLocale(), 'get_locale', {}],
  ])('%s sends %s', async (_, call, cmd, args) => {
    const native = installFakeNative({ [cmd]: () => null });
    await call();
    expect(native.calls).toEqual([{ cmd, args }]);
  });

  it('getLocale falls back to zh-CN and syncLocale swallows failures', async () => {
    installFakeNative({});
    expect(await platform.getLocale()).toBe('zh-CN');
    await expect(platform.syncLocale('ja')).resolves.toBeUndefined();
  });

  it('listen and unlisten use the handler and event ids; events reach the listener', async () => {
    const native = installFakeNative({ 'plugin:event|listen': () => 42, 'plugin:event|unlisten': () => null });
    const seen: unknown[] = [];
    const stop = await listen('update-ready', (p) => seen.push(p));
    expect(native.calls[0]).toEqual({ cmd: 'plugin:event|listen', args: { event: 'update-ready', handler: expect.any(Number) } });
    window.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail: { event: 'update-ready', id: 42, payload: { new_version: '0.4.0' } } }));
    window.dispatchEvent(new CustomEvent(NATIVE_EVENT, { detail: { event: 'update-ready', id: 7, payload: 'other listener' } }));
    expect(seen).toEqual([{ new_version: '0.4.0' }]);
    await stop();
    expect(native.calls[1]).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'update-ready', eventId: 42 } });
  });
});

describe('installShellBridge', () => {
  afterEach(() => {
    delete window.__ZELTO_OS__;
    platform.os = 'web';
    platform.isDesktop = true;
    platform.version = '0.0.0';
  });

  it('reads platform and version, probes the service, pushes the normalised language, shows the window', async () => {
    window.__ZELTO_OS__ = { platform: 'linux', arch: 'x86_64', family: 'unix', version: '6.1.0' };
    localStorage.setItem('zelto-language', 'en');
    const native = installFakeNative({
      ...httpHandlers(() => ok),
      'plugin:app|version': () => '0.3.18',
      set_locale: () => null,
      show_window: () => null,
    });
    await installShellBridge();
    expect(platform).toMatchObject({ os: 'linux', isDesktop: true, isMobile: false, version: '0.3.18' });
    expect(window._j6?.platform).toBe(platform);
    expect(native.calls.map((c) => c.cmd)).toEqual([
      'plugin:app|version',
      'plugin:http|fetch',
      'plugin:http|fetch_send',
      'plugin:http|fetch_read_body',
      'set_locale',
      'show_window',
    ]);
    expect(native.calls[4].args).toEqual({ locale: 'en-US' });
  });

  it('an unknown platform gives "web"; a failed version read keeps 0.0.0; start-up goes on', async () => {
    window.__ZELTO_OS__ = { platform: 'haiku' };
    const native = installFakeNative({ show_window: () => null });
    await installShellBridge();
    expect(platform).toMatchObject({ os: 'web', isDesktop: false, isMobile: false, version: '0.0.0' });
    expect(native.calls.at(-1)!.cmd).toBe('show_window');
  });
});
