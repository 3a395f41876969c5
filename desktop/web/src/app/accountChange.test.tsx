// One account logs out and the next logs in while a request of the first is still on its way.
import { Profiler } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { CACHE_PREFIX, cacheStore } from '../shared/api/cacheStore';
import { USER_INFO_KEY, cloud, logout } from '../shared/api/cloud';
import { beginSession } from '../shared/api/j6Api';
import type { Envelope } from '../shared/bridge/envelope';
import { platform, type ShellBridge } from '../shared/bridge/shellBridge';
import { formatDate } from '../shared/lib/formatDate';
import { useAlertStore } from '../shared/stores/alertStore';
import { useAuthStore } from '../shared/stores/authStore';
import { ThemeProvider } from '../shared/theme/ThemeProvider';
import { resetAppStores } from '../test/appStores';
import { englishTexts } from '../test/i18nForTests';
import { maskEmail } from '../features/account/accountRules';
import { AppRoutes } from './AppRoutes';

interface Account {
  expiredAt: number;
  loginIdentifies: Array<{ type: string; value: string }>;
}

/** A user record whose membership ends `days` days from now (in the past when negative). */
const account = (email: string, days: number): Account => ({
  expiredAt: Math.floor(Date.now() / 1000) + days * 86400,
  loginIdentifies: [{ type: 'email', value: email }],
});
const emailOf = (a: Account) => a.loginIdentifies[0].value;

/**
 * The service: it answers user info for the account it holds at the time of the request. While `hold` is
 * set, those answers wait until the test releases them.
 */
function fakeService() {
  const service = {
    holder: null as Account | null,
    hold: false,
    held: [] as Array<() => void>,
    /** Answers what waits and stops holding. */
    release() {
      service.hold = false;
      service.held.splice(0).forEach((answer) => answer());
    },
  };
  const exec = vi.fn((action: string, params?: unknown) => {
    const path = (params as { path?: string } | undefined)?.path;
    if (action !== 'api_request' || path !== '/api/user/info') return Promise.resolve<Envelope>({ code: 0, data: {} });
    const answer: Envelope = service.holder ? { code: 0, data: service.holder } : { code: 401, message: 'not logged in' };
    if (!service.hold) return Promise.resolve(answer);
    return new Promise<Envelope>((resolve) => service.held.push(() => resolve(answer)));
  });
  window._j6 = {
    core: { exec: vi.fn(async () => ({ code: -1, message: 'down' })) } as unknown as ShellBridge['core'],
    api: { exec },
    platform,
  };
  return service;
}

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

/** Everything the cache keeps, in memory and in local storage (what the next start reads). */
function cached(): string {
  const stored = Object.keys(localStorage)
    .filter((k) => k.startsWith(CACHE_PREFIX))
    .map((k) => localStorage.getItem(k));
  return JSON.stringify([cacheStore.get(USER_INFO_KEY, true), stored]);
}

/** Generous: a wait ends as soon as its condition holds. */
const WAIT = { timeout: 10_000 };

/** Lets every answer already given reach the screens. */
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

beforeAll(async () => {
  await englishTexts();
  await import('../features/account/Account'); // the account tab is loaded on demand
});

beforeEach(resetAppStores);

describe("A's user-info answer arriving after B logged in", () => {
  it.each([
    {
      screen: 'the account card',
      a: account('alice.first@example.test', 30),
      b: account('bob.second@example.test', -2),
      path: '/account',
      check: async (a: Account, b: Account) => {
        await waitFor(() => expect(screen.getByTestId('membership-card')).toHaveTextContent('Expired'), WAIT);
        expect(screen.getByTestId('membership-card')).toHaveTextContent(formatDate(b.expiredAt));
        expect(screen.getByText(maskEmail(emailOf(b)))).toBeInTheDocument();
        expect(document.body).not.toHaveTextContent(formatDate(a.expiredAt));
      },
    },
    {
      screen: 'Purchase, whose expiry alert is for B',
      a: account('alice.first@example.test', 30),
      b: account('bob.second@example.test', -2),
      path: '/purchase',
      check: async () => {
        expect(await screen.findByText('Your authorization has expired', {}, WAIT)).toBeInTheDocument();
      },
    },
    {
      screen: 'Contact Support, which lets a paying B in',
      a: account('alice.first@example.test', -2),
      b: account('bob.second@example.test', 30),
      path: '/faq',
      step: async () => fireEvent.click(await screen.findByText('Contact Support', {}, WAIT)),
      check: async (_a: Account, b: Account) => {
        await waitFor(() => expect(cacheStore.get(USER_INFO_KEY)).toEqual(b), WAIT);
        await settle();
        expect(screen.getByTestId('where')).toHaveTextContent(/^\/submit-ticket$/);
      },
    },
  ])('nothing of A in the cache or on $screen', async ({ a, b, path, step, check }) => {
    const service = fakeService();
    service.holder = a;
    beginSession();
    service.hold = true;
    const late = cloud.userInfo();
    service.hold = false;
    await logout();
    service.holder = b;
    beginSession();

    service.release(); // A's answer arrives now
    expect(await late).toMatchObject({ code: -1 });
    expect(cached()).not.toContain(emailOf(a));

    // B's answers wait until the screen has shown what it had without them.
    service.hold = true;
    render(
      <ThemeProvider>
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
          <Where />
        </MemoryRouter>
      </ThemeProvider>,
    );
    await step?.();
    await settle();
    await act(() => service.release());
    await check(a, b);
    expect(document.body).not.toHaveTextContent(maskEmail(emailOf(a)));
    expect(cached()).not.toContain(emailOf(a));
  });
});

/**
 * A's cloud: user info answers at once, the list of `slowPath` waits until the test releases it (a slow
 * cloud), and the log-out and the VPN stop of Switch Account are answered at once.
 */
function slowCloud(a: Account, slowPath: string, list: unknown) {
  const held: Array<() => void> = [];
  let holder: Account | null = a;
  const exec = vi.fn((action: string, params?: unknown) => {
    if (action === 'logout') {
      holder = null;
      return Promise.resolve<Envelope>({ code: 0 });
    }
    const path = (params as { path?: string } | undefined)?.path ?? '';
    if (path === '/api/user/info') return Promise.resolve<Envelope>(holder ? { code: 0, data: holder } : { code: 401, message: 'not logged in' });
    if (!path.startsWith(slowPath)) return Promise.resolve<Envelope>({ code: 0, data: {} });
    return new Promise<Envelope>((resolve) => held.push(() => resolve({ code: 0, data: list })));
  });
  window._j6 = {
    core: { stop: vi.fn(async () => ({ code: 0 })) } as unknown as ShellBridge['core'],
    api: { exec },
    platform,
  };
  return {
    asked: () => held.length > 0,
    release: () => act(async () => held.splice(0).forEach((answer) => answer())),
  };
}

/** The application at `path`; `commits` gets the page's text after every render React commits. */
function renderApp(path: string, commits: string[] = []) {
  render(
    <Profiler id="app" onRender={() => commits.push(document.body.textContent ?? '')}>
      <ThemeProvider>
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
          <Where />
        </MemoryRouter>
      </ThemeProvider>
    </Profiler>,
  );
}

/** Switch Account on the account screen, as the user presses it; returns once the card shows a guest. */
async function switchAccount() {
  fireEvent.click(await screen.findByRole('button', { name: 'Switch Account' }, WAIT));
  await waitFor(() => expect(screen.getByTestId('membership-card')).toHaveTextContent('Not Logged In'), WAIT);
}

describe('a slow answer of A arriving after Switch Account', () => {
  const a = account('alice.first@example.test', 30);
  const pages = [
    { page: 'history', path: '/pro-histories', slowPath: '/api/user/pro-histories', failure: 'Failed to fetch history' },
    { page: 'members', path: '/member-management', slowPath: '/api/user/members', failure: 'Failed to get member list' },
    { page: 'devices', path: '/devices', slowPath: '/api/user/devices', failure: 'Failed to load device list' },
  ];
  const cases = pages.flatMap((p) => [
    { ...p, when: 'closed: back on the account screen' },
    { ...p, when: 'still open' },
  ]);

  it.each(cases)('$page page $when: no alert, no failure text', async ({ path, slowPath, failure, when }) => {
    const cloudOfA = slowCloud(a, slowPath, { items: [], pagination: { page: 0, pageSize: 10, total: 0 } });
    beginSession();
    renderApp(path);
    await waitFor(() => expect(cloudOfA.asked()).toBe(true), WAIT);

    if (when === 'still open') {
      await act(() => logout()); // what Switch Account does
    } else {
      fireEvent.click(screen.getByRole('button', { name: 'Back' }));
      await switchAccount();
    }
    await cloudOfA.release();
    await settle();

    expect(useAuthStore.getState().isAuthenticated).toBe(false);
    expect(useAlertStore.getState().open).toBe(false);
    expect(document.body).not.toHaveTextContent(failure);
    expect(document.body).not.toHaveTextContent(/earlier session|cancelled/i);
  });

  it('the card shows nothing of A in the first render after the log-out', async () => {
    slowCloud(a, '/api/none', null);
    beginSession();
    const commits: string[] = [];
    renderApp('/account', commits);
    await waitFor(() => expect(screen.getByTestId('membership-card')).toHaveTextContent(formatDate(a.expiredAt)), WAIT);
    expect(screen.getByText(maskEmail(emailOf(a)))).toBeInTheDocument();

    commits.length = 0;
    await switchAccount();
    const guest = commits.filter((text) => text.includes('Not Logged In'));
    expect(guest.length).toBeGreaterThan(0);
    for (const text of guest) {
      expect(text).not.toContain(formatDate(a.expiredAt));
      expect(text).not.toContain(maskEmail(emailOf(a)));
    }
  });
});
