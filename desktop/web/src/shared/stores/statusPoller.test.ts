import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Envelope } from '../bridge/envelope';
import { platform, type ShellBridge } from '../bridge/shellBridge';
import { startStatusPolling } from './statusPoller';
import { useVPNStore } from './vpnStore';
import { computeVPNStatus } from './useVPNStatus';

// The service as the poller sees it: each poll takes the next scripted answer (the last one repeats).
function fakeService(answers: Array<Envelope | 'hang'>) {
  const sent: Array<{ action: string; params?: unknown }> = [];
  let i = 0;
  const next = () => answers[Math.min(i++, answers.length - 1)];
  const exec = vi.fn(async (action: string, params?: unknown) => {
    sent.push({ action, params });
    if (action !== 'status') return { code: 0 };
    const a = next();
    return a === 'hang' ? new Promise<Envelope>(() => undefined) : a;
  });
  const core = { exec, getStatus: () => exec('status'), start: () => exec('start'), stop: () => exec('stop') };
  window._j6 = { core, api: { exec: vi.fn() }, platform } as unknown as ShellBridge;
  return { sent, polls: () => sent.filter((s) => s.action === 'status').length, upgrades: () => sent.filter((s) => s.action === 'upgrade_service').length };
}

const status = (state: string, extra: Record<string, unknown> = {}): Envelope => ({ code: 0, data: { state, ...extra } });
const shown = () => {
  const s = useVPNStore.getState();
  return computeVPNStatus(s.status, s.localState, s.serviceConnected, s.serviceFailedSince, s.setOptimisticState, Date.now()).serviceState;
};

let stop: (() => void) | null = null;
beforeEach(() => {
  vi.useFakeTimers();
  useVPNStore.setState({ status: null, localState: null, serviceConnected: true, serviceFailedSince: null });
  platform.isDesktop = true;
  platform.version = '0.3.18';
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
});

async function run(ms: number) {
  await vi.advanceTimersByTimeAsync(ms);
}

describe('optimistic release', () => {
  it.each([
    ['connecting', 'connecting', true],
    ['connecting', 'connected', true],
    ['connecting', 'error', true],
    ['connecting', 'reconnecting', true],
    ['connecting', 'disconnected', false],
    ['disconnecting', 'disconnecting', true],
    ['disconnecting', 'disconnected', true],
    ['disconnecting', 'error', true],
    ['disconnecting', 'connected', false],
    ['reconnecting', 'connected', true],
    ['reconnecting', 'disconnected', false],
    ['connected', 'connected', false],
    ['disconnected', 'disconnected', false],
  ])('optimistic %s, service reports %s: released=%s', async (optimistic, reported, released) => {
    fakeService([status(reported)]);
    useVPNStore.getState().setOptimisticState(optimistic);
    stop = startStatusPolling();
    await run(10);
    expect(useVPNStore.getState().localState).toBe(released ? null : optimistic);
  });

  it('an unreleased optimistic state ends after 5000 ms', async () => {
    fakeService([status('disconnected')]);
    useVPNStore.getState().setOptimisticState('connecting');
    stop = startStatusPolling();
    await run(4990);
    expect(shown()).toBe('connecting');
    await run(20);
    expect(shown()).toBe('disconnected');
    expect(console.warn).toHaveBeenCalledWith('[VPNStore] 乐观状态超时，清除');
  });
});

describe('hold before a drop from connected', () => {
  it('a stuck reconnect shows 3000 ms after it was first reported, though polls keep reporting it', async () => {
    const svc = fakeService([status('connected'), status('reconnecting')]);
    stop = startStatusPolling();
    await run(10);
    expect(shown()).toBe('connected');
    await run(2000); // poll 2 reports reconnecting: the hold starts
    expect(svc.polls()).toBe(2);
    expect(shown()).toBe('connected');
    await run(2000); // poll 3 reports it again: the hold is not restarted
    expect(shown()).toBe('connected');
    await run(1000); // 3000 ms after poll 2
    expect(shown()).toBe('reconnecting');
  });

  it('error or disconnected is applied at once and ends the hold', async () => {
    fakeService([status('connected'), status('reconnecting'), status('error')]);
    stop = startStatusPolling();
    await run(2010);
    expect(shown()).toBe('connected');
    await run(2000);
    expect(shown()).toBe('error');
    await run(5000);
    expect(shown()).toBe('error');
  });

  it('a return to connected during the hold cancels it', async () => {
    fakeService([status('connected'), status('connecting'), status('connected')]);
    stop = startStatusPolling();
    await run(4010);
    expect(shown()).toBe('connected');
    await run(3000);
    expect(shown()).toBe('connected');
  });

  it('from connecting, reconnecting is applied without a hold', async () => {
    fakeService([status('connecting'), status('reconnecting')]);
    stop = startStatusPolling();
    await run(2010);
    expect(shown()).toBe('reconnecting');
  });

  it('when polls then fail, the held record is still applied and a run of failures is timed', async () => {
    fakeService([status('connected'), status('reconnecting'), { code: -1, message: 'down' }]);
    stop = startStatusPolling();
    await run(2010);
    await run(2000);
    expect(useVPNStore.getState().serviceConnected).toBe(false);
    const since = useVPNStore.getState().serviceFailedSince;
    await run(1000);
    // The held record is applied, but the service no longer answers: what it runs is unknown.
    expect(useVPNStore.getState().status?.state).toBe('reconnecting');
    expect(shown()).toBe('unknown');
    await run(4000);
    expect(useVPNStore.getState().serviceFailedSince).toBe(since);
  });
});

describe('failed polls', () => {
  it.each([
    ['code-0 answer without data', { code: 0 } as Envelope],
    ['non-zero code', { code: 500, message: 'boom' } as Envelope],
    ['transport failure', { code: -1, message: 'refused' } as Envelope],
  ])('%s marks the service failed; the next good poll clears it', async (_, bad) => {
    fakeService([bad, status('disconnected')]);
    stop = startStatusPolling();
    await run(10);
    expect(useVPNStore.getState().serviceConnected).toBe(false);
    expect(shown()).toBe('unknown');
    await run(2000);
    expect(useVPNStore.getState()).toMatchObject({ serviceConnected: true, serviceFailedSince: null });
    expect(shown()).toBe('disconnected');
  });

  it('a hung service gets one open status request at a time', async () => {
    const svc = fakeService(['hang']);
    stop = startStatusPolling();
    await run(20_000);
    expect(svc.polls()).toBe(1);
  });
});

describe('idle polls', () => {
  it('an answer that repeats the shown record leaves the store as it is; a changed one replaces it', async () => {
    fakeService([status('disconnected', { startAt: 0 }), status('disconnected', { startAt: 0 }), status('connected', { startAt: 7 })]);
    stop = startStatusPolling();
    await run(10);
    const first = useVPNStore.getState().status;
    const changes = vi.fn();
    const unsubscribe = useVPNStore.subscribe(changes);
    await run(2000);
    expect(useVPNStore.getState().status).toBe(first);
    expect(changes).not.toHaveBeenCalled();
    await run(2000);
    expect(useVPNStore.getState().status).toEqual({ state: 'connected', startAt: 7 });
    expect(changes).toHaveBeenCalledTimes(1);
    unsubscribe();
  });
});

describe('version check', () => {
  it.each([
    ['same version', '0.3.18', '0.3.18', true, 0],
    ['older service', '0.3.18', '0.3.17', true, 1],
    ['service dev', '0.3.18', 'dev', true, 0],
    ['program dev', 'dev', '0.3.17', true, 0],
    ['program version unread', '0.0.0', '0.3.18', true, 0],
    ['not a desktop', '0.3.18', '0.3.17', false, 0],
    ['no service version', '0.3.18', '', true, 0],
  ])('%s: app %s, service %s, desktop %s -> %i upgrade requests', async (_, app, service, desktop, expected) => {
    platform.version = app;
    platform.isDesktop = desktop;
    const svc = fakeService([status('disconnected', { serviceVersion: service })]);
    stop = startStatusPolling();
    await run(6010);
    expect(svc.upgrades()).toBe(expected);
  });

  it('one request per poller run even when the service comes back with the same version', async () => {
    const svc = fakeService([
      status('disconnected', { serviceVersion: '0.3.17' }),
      { code: -1, message: 'restarting' },
      status('disconnected', { serviceVersion: '0.3.17' }),
    ]);
    stop = startStatusPolling();
    await run(8010);
    expect(svc.upgrades()).toBe(1);
    expect(svc.sent.find((s) => s.action === 'upgrade_service')!.params).toBeUndefined();
    stop();
    stop = startStatusPolling();
    await run(10);
    expect(svc.upgrades()).toBe(2);
  });
});
