import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Envelope } from '../bridge/envelope';
import { platform, type ShellBridge } from '../bridge/shellBridge';
import { useAuthStore } from '../stores/authStore';
import { CACHE_PREFIX, cacheStore } from './cacheStore';
import { J6Api, beginSession, dropSession, isCancelled } from './j6Api';
import { cloud, logout } from './cloud';

function fakeApi(answer: () => Envelope | Promise<Envelope>) {
  const exec = vi.fn(async (_action: string, _params?: unknown) => answer());
  window._j6 = { core: {} as ShellBridge['core'], api: { exec }, platform };
  return exec;
}

const user = (name: string) => ({ name, expiredAt: 1 });

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-01-01T00:00:00Z'));
  cacheStore.clear();
  useAuthStore.setState({ isAuthenticated: true, isAuthChecking: false });
});
afterEach(() => vi.useRealTimers());

describe('CacheStore', () => {
  it.each([
    // [ttl (s), age (ms), allowExpired, hit]
    [60, 0, false, true],
    [60, 60_000, false, true], // expiry is strict: at the expiry instant the entry still counts
    [60, 60_001, false, false],
    [60, 60_001, true, true],
    [undefined, 10 * 365 * 86_400_000, false, true], // no ttl never expires
  ])('ttl %s, read after %i ms, allowExpired %s -> hit %s', (ttl, age, allowExpired, hit) => {
    cacheStore.set('k', { v: 1 }, { ttl });
    vi.advanceTimersByTime(age);
    expect(cacheStore.get('k', allowExpired)).toEqual(hit ? { v: 1 } : null);
  });

  it('survives a restart through local storage and drops unparsable entries', () => {
    cacheStore.set('k', [1, 2], { ttl: 10 });
    const fresh = new (cacheStore.constructor as new () => typeof cacheStore)();
    expect(fresh.get('k')).toEqual([1, 2]);
    localStorage.setItem(CACHE_PREFIX + 'bad', '{not json');
    expect(fresh.get('bad')).toBeNull();
    expect(localStorage.getItem(CACHE_PREFIX + 'bad')).toBeNull();
  });

  it('clear removes only the cache keys', () => {
    localStorage.setItem('zelto-language', 'ja');
    cacheStore.set('a', 1);
    cacheStore.clear();
    expect(localStorage.getItem(CACHE_PREFIX + 'a')).toBeNull();
    expect(localStorage.getItem('zelto-language')).toBe('ja');
  });
});

describe('J6Api cache behaviour', () => {
  const opts = { key: 'api:user_info', ttl: 3600, revalidate: true, allowExpired: true };

  it('a hit with revalidate answers at once, refreshes in the background, and the next call sees the refresh', async () => {
    cacheStore.set('api:user_info', user('old'), { ttl: 3600 });
    const exec = fakeApi(() => ({ code: 0, data: user('new') }));
    expect(await J6Api({ cache: opts }).exec('api_request', {})).toEqual({ code: 0, data: user('old') });
    await vi.advanceTimersByTimeAsync(0);
    expect(exec).toHaveBeenCalledTimes(1);
    expect(await J6Api({ cache: { ...opts, revalidate: false } }).exec('api_request', {})).toEqual({ code: 0, data: user('new') });
    expect(exec).toHaveBeenCalledTimes(1);
  });

  it('without revalidate a hit sends nothing', async () => {
    cacheStore.set('k', 1, { ttl: 10 });
    const exec = fakeApi(() => ({ code: 0, data: 2 }));
    expect((await J6Api({ cache: { key: 'k', ttl: 10 } }).exec('x')).data).toBe(1);
    expect(exec).not.toHaveBeenCalled();
  });

  it.each([
    // [allowExpired, forceRefresh, answer, expected]
    [true, false, { code: -1, message: 'refused' }, { code: 0, data: user('old') }],
    [false, false, { code: -1, message: 'refused' }, { code: -1, message: 'refused' }],
    [false, true, { code: -1, message: 'refused' }, { code: -1, message: 'refused' }],
    // A cloud failure behind a running service is no transport failure: no stale answer.
    [true, false, { code: 500, message: 'cloud unreachable' }, { code: 500, message: 'cloud unreachable' }],
  ])('expired entry, allowExpired %s, force %s, answer %j -> %j', async (allowExpired, forceRefresh, answer, expected) => {
    cacheStore.set('api:user_info', user('old'), { ttl: 1 });
    vi.advanceTimersByTime(2000);
    fakeApi(() => answer as Envelope);
    expect(await J6Api({ cache: { ...opts, allowExpired, forceRefresh } }).exec('api_request', {})).toEqual(expected);
  });

  it('a miss stores a code-0 answer with data; an answer without data is not stored', async () => {
    fakeApi(() => ({ code: 0, data: { a: 1 } }));
    await J6Api({ cache: { key: 'k', ttl: 5 } }).exec('x');
    expect(cacheStore.get('k')).toEqual({ a: 1 });
    fakeApi(() => ({ code: 0 }));
    await J6Api({ cache: { key: 'k2', ttl: 5 } }).exec('x');
    expect(cacheStore.get('k2')).toBeNull();
  });

  it.each([
    [401, false, false],
    [402, true, true],
  ])('code %i: authenticated %s, cache kept %s', async (code, authenticated, kept) => {
    cacheStore.set('api:plans', [1]);
    fakeApi(() => ({ code, message: 'x' }));
    await J6Api().exec('api_request', {});
    expect(useAuthStore.getState().isAuthenticated).toBe(authenticated);
    expect(cacheStore.get('api:plans') !== null).toBe(kept);
  });

  it.each([
    ['a logged-in user: the session it ends is over for the asker too, who gets a cancelled answer', true],
    ['a guest: nothing ended, the guest gets the 401', false],
  ])('a 401 answered to %s', async (_who, loggedIn) => {
    if (loggedIn) beginSession();
    else dropSession();
    fakeApi(() => ({ code: 401, message: 'expired' }));
    const answer = await J6Api().exec('api_request', {});
    expect(isCancelled(answer)).toBe(loggedIn);
    if (!loggedIn) expect(answer).toEqual({ code: 401, message: 'expired' });
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('a 401 during background revalidation logs out and empties the cache', async () => {
    cacheStore.set('api:user_info', user('old'), { ttl: 3600 });
    fakeApi(() => ({ code: 401, message: 'expired' }));
    await J6Api({ cache: opts }).exec('api_request', {});
    await vi.advanceTimersByTimeAsync(0);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(cacheStore.get('api:user_info', true)).toBeNull();
  });

  it.each([0, 500])('log-out answered %i clears the cache, the user record included', async (code) => {
    cacheStore.set('api:user_info', user('me'));
    const exec = fakeApi(() => ({ code, message: 'x' }));
    await logout();
    expect(exec).toHaveBeenCalledWith('logout', undefined);
    expect(cacheStore.get('api:user_info', true)).toBeNull();
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });
});

describe('answers that arrive after a log-out and the next log-in', () => {
  const opts = { key: 'api:user_info', ttl: 3600, revalidate: true, allowExpired: true };

  /** One held answer per request; the test settles them. */
  function holdAnswers() {
    const pending: Array<(answer: Envelope) => void> = [];
    fakeApi(() => new Promise<Envelope>((resolve) => pending.push(resolve)));
    return (answer: Envelope) => pending.forEach((resolve) => resolve(answer));
  }

  it.each([
    // [asked as, the earlier session's answer]
    ['a request', { code: 0, data: user('A') }],
    ['a request', { code: 401, message: 'expired' }],
    ['a background revalidation', { code: 0, data: user('A') }],
    ['a background revalidation', { code: 401, message: 'expired' }],
  ])('%s answered %j: neither cached nor delivered, B stays logged in', async (askedAs, answer) => {
    const answerAll = holdAnswers();
    let asked: Promise<Envelope>;
    if (askedAs === 'a request') {
      asked = J6Api({ cache: { ...opts, revalidate: false } }).exec('api_request', {});
    } else {
      cacheStore.set(opts.key, user('A'), { ttl: 3600 });
      asked = J6Api({ cache: opts }).exec('api_request', {});
    }
    dropSession();
    beginSession();
    answerAll(answer as Envelope);
    await vi.advanceTimersByTimeAsync(0);
    if (askedAs === 'a request') expect(isCancelled(await asked)).toBe(true);
    expect(cacheStore.get(opts.key, true)).toBeNull();
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });

  it('the log-in itself is answered even when a 401 of the guest session came in between', async () => {
    const answerAll = holdAnswers();
    const login = J6Api().exec('login', {});
    dropSession();
    answerAll({ code: 0 });
    expect(await login).toEqual({ code: 0 });
  });
});

describe('cloud paths', () => {
  it.each([
    ['device id', () => cloud.deleteDevice('a/b?c'), { method: 'DELETE', path: '/api/user/devices/a%2Fb%3Fc' }],
    ['invite code remark', () => cloud.setInviteCodeRemark('X Y', 'r'), { method: 'PUT', path: '/api/invite/my-codes/X%20Y/remark', body: { remark: 'r' } }],
    ['share link', () => cloud.inviteShareLink('c#1', 7), { method: 'GET', path: '/api/invite/my-codes/c%231/share-link?expiresInDays=7' }],
    ['history type', () => cloud.proHistories(0, 10, 'a&b=c'), { method: 'GET', path: '/api/user/pro-histories?page=0&pageSize=10&type=a%26b%3Dc' }],
    ['user info', () => cloud.userInfo(true), { method: 'GET', path: '/api/user/info' }],
  ])('%s is encoded into the path', async (_, call, params) => {
    const exec = fakeApi(() => ({ code: 0, data: {} }));
    await call();
    expect(exec).toHaveBeenCalledWith('api_request', params);
  });
});
