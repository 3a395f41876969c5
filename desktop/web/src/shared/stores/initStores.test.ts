import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Envelope } from '../bridge/envelope';
import { platform, type ShellBridge } from '../bridge/shellBridge';
import { cacheStore } from '../api/cacheStore';
import { beginSession } from '../api/j6Api';
import { useAuthStore } from './authStore';
import { checkAuth } from './initStores';

function fakeApi(answer: () => Promise<Envelope>) {
  const exec = vi.fn(answer);
  window._j6 = { core: {} as ShellBridge['core'], api: { exec }, platform };
  return exec;
}

beforeEach(() => {
  vi.useFakeTimers();
  cacheStore.clear();
  useAuthStore.setState({ isAuthenticated: false, isAuthChecking: true });
});
afterEach(() => vi.useRealTimers());

describe('start-up log-in check', () => {
  it.each([
    // [answer code, stored user record, logged in]
    [0, false, true],
    [402, false, true],
    [401, true, false],
    [-1, true, true],
    [-1, false, false],
    [500, true, true],
  ])('answer %i, stored record %s -> logged in %s', async (code, stored, loggedIn) => {
    if (stored) cacheStore.set('api:user_info', { expiredAt: 1 }, { ttl: 1 });
    vi.advanceTimersByTime(5000);
    const exec = fakeApi(async () => (code === 0 ? { code, data: { expiredAt: 2 } } : { code, message: 'x' }));
    expect(useAuthStore.getState().isAuthChecking).toBe(true);
    await checkAuth();
    expect(exec).toHaveBeenCalledWith('api_request', { method: 'GET', path: '/api/user/info' });
    expect(useAuthStore.getState()).toMatchObject({ isAuthChecking: false, isAuthenticated: loggedIn });
  });

  it('a hung service settles the check from the stored record after 5 s; a late answer still counts', async () => {
    let answer: (e: Envelope) => void = () => undefined;
    fakeApi(() => new Promise((r) => (answer = r)));
    const done = checkAuth();
    await vi.advanceTimersByTimeAsync(4999);
    expect(useAuthStore.getState().isAuthChecking).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(useAuthStore.getState()).toMatchObject({ isAuthChecking: false, isAuthenticated: false });
    answer({ code: 0, data: { expiredAt: 2 } });
    await vi.advanceTimersByTimeAsync(0);
    expect(useAuthStore.getState().isAuthenticated).toBe(true);
  });

  it.each([
    // the check's answer after the log-in; null: none within the wait
    [{ code: 0, data: { expiredAt: 2 } }],
    [{ code: 401, message: 'expired' }],
    [{ code: -1, message: 'refused' }],
    [null],
  ])('a log-in while the check waits: its answer %j decides nothing', async (late) => {
    let answer: (e: Envelope) => void = () => undefined;
    fakeApi(() => new Promise((r) => (answer = r)));
    const done = checkAuth();
    await vi.advanceTimersByTimeAsync(1000);
    beginSession();
    if (late) answer(late);
    await vi.advanceTimersByTimeAsync(5000);
    await done;
    expect(useAuthStore.getState()).toMatchObject({ isAuthChecking: false, isAuthenticated: true });
  });
});
