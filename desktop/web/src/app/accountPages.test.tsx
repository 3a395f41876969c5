// The pages that show an account's data, as the account changes under them: Switch Account, and a session
// that the cloud ends (401), each followed by the next log-in.
import { Profiler } from 'react';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cloud, logout } from '../shared/api/cloud';
import { beginSession } from '../shared/api/j6Api';
import type { Envelope } from '../shared/bridge/envelope';
import { platform, type ShellBridge } from '../shared/bridge/shellBridge';
import { useAlertStore } from '../shared/stores/alertStore';
import { useAuthStore } from '../shared/stores/authStore';
import { ThemeProvider } from '../shared/theme/ThemeProvider';
import { resetAppStores } from '../test/appStores';
import { englishTexts } from '../test/i18nForTests';
import { AppRoutes } from './AppRoutes';

// No canvas in jsdom: the QR image is a stand-in.
vi.mock('qrcode', () => ({ default: { toDataURL: async () => 'data:image/png;base64,AAAA' } }));

const at = 1_767_268_800;
type Person = 'alice' | 'bob';

/** Everything the cloud holds of one account; each text of it carries the person's name. */
function accountData(name: Person): Record<string, unknown> {
  const big = name.toUpperCase();
  const code = { code: `${name}code`, remark: `${big} REMARK`, registerCount: 3, purchaseCount: 1, purchaseReward: name === 'alice' ? 7 : 0, createdAt: at };
  return {
    '/api/user/info': { expiredAt: at + 365 * 86400, loginIdentifies: [{ type: 'email', value: `${name}@example.test` }], device: { udid: 'this-device' } },
    '/api/user/devices': { items: [{ udid: `${name}-laptop`, remark: `${big} LAPTOP`, tokenLastUsedAt: at }] },
    '/api/user/pro-histories': {
      items: [{ type: 'reward', days: 3, reason: `${big} REWARD`, createdAt: at }],
      pagination: { page: 0, pageSize: 10, total: 1 },
    },
    '/api/user/members': { items: [{ uuid: `${name}-member`, expiredAt: 0, loginIdentifies: [{ type: 'email', value: `${name}.member@example.test` }] }] },
    '/api/invite/my-codes/latest': { ...code, config: { purchaseRewardDays: 7 } },
    '/api/invite/my-codes': { items: [code] },
    '/api/user/orders': { order: { uuid: `${name}-order`, payAmount: name === 'alice' ? 54321 : 2000, campaign: { description: `${big} PRICE` } } },
    'share-link': { shareLink: `https://zelto.test/i/${name}code` },
    '/api/tunnels': { items: [{ id: `${name}-node`, name: `${big} NODE`, domain: 'node.example.test', node: { country: 'JP', load: 10 } }] },
  };
}

/** The service's settings: the node chosen last, which every account's list holds. */
const CONFIG = { j6: { active_tunnel: { id: 'chosen', name: 'chosen', url: 'j6wss://node.example.test?addrs=192.0.2.1:443' } } };

const PLANS = { items: [{ pid: 'month', month: 1, price: 1000, originPrice: 1000 }] };

/**
 * The service with its cloud: it answers for the account whose token it holds, 401 when it holds none or
 * the cloud has revoked it. While `holding`, answers wait until `release` and are worked out then.
 */
function accountCloud() {
  const state = { holder: null as Person | null, revoked: false, holding: false, held: [] as Array<() => void>, asked: [] as string[] };
  const answer = (path: string): Envelope => {
    const bare = path.split('?')[0];
    if (bare === '/api/plans') return { code: 0, data: PLANS };
    if (!state.holder || state.revoked) return { code: 401, message: 'unauthorized' };
    const data = accountData(state.holder)[bare.endsWith('/share-link') ? 'share-link' : bare];
    return { code: 0, data: data ?? {} };
  };
  const exec = vi.fn((action: string, params?: unknown) => {
    if (action === 'logout') {
      state.holder = null;
      return Promise.resolve<Envelope>({ code: 0 });
    }
    const path = (params as { path?: string } | undefined)?.path ?? '';
    state.asked.push(path);
    if (!state.holding) return Promise.resolve(answer(path));
    return new Promise<Envelope>((resolve) => state.held.push(() => resolve(answer(path))));
  });
  window._j6 = {
    core: {
      stop: vi.fn(async () => ({ code: 0 })),
      exec: vi.fn(async (command: string) => (command === 'get_config' ? { code: 0, data: CONFIG } : { code: -1, message: 'down' })),
    } as unknown as ShellBridge['core'],
    api: { exec },
    platform,
  };
  return {
    state,
    release: () =>
      act(async () => {
        state.holding = false;
        state.held.splice(0).forEach((answerNow) => answerNow());
      }),
  };
}

/** Generous: a wait ends as soon as its condition holds. */
const WAIT = { timeout: 30_000 };
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

interface Commit {
  /** How many times the log-in state had changed by then. */
  changes: number;
  authenticated: boolean;
  text: string;
}

let authChanges = 0;
useAuthStore.subscribe((now, before) => {
  if (now.isAuthenticated !== before.isAuthenticated) authChanges += 1;
});

/** The application at `path`; every render React commits is recorded with the log-in state it had. */
function renderApp(path: string): Commit[] {
  const commits: Commit[] = [];
  const record = () => {
    commits.push({ changes: authChanges, authenticated: useAuthStore.getState().isAuthenticated, text: document.body.textContent ?? '' });
  };
  render(
    <Profiler id="app" onRender={record}>
      <ThemeProvider>
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
        </MemoryRouter>
      </ThemeProvider>
    </Profiler>,
  );
  return commits;
}

const tab = (name: string) => fireEvent.click(within(screen.getByTestId('bottom-navigation')).getByRole('button', { name }));

interface Page {
  page: string;
  path: string;
  /** Texts of alice's data there besides her name. */
  alice: string[];
  /** What the page shows while the next account's data is on the way. */
  loading: string;
  /** A guest's page, when it is the page's loading state. */
  guest?: string;
  /** Tab screens stay mounted: Switch Account is pressed on the account tab, as a person does. */
  tab?: boolean;
  /** Loads its data when it opens (so that a load can be on its way when the session ends). */
  loadsOnOpen?: boolean;
}

const pages: Page[] = [
  { page: 'Invite', path: '/invite', alice: ['Earned 7 days'], loading: 'Loading invite code...', tab: true, loadsOnOpen: true },
  { page: 'Invite codes', path: '/invite-codes', alice: [], loading: 'Loading invite code info...', loadsOnOpen: true },
  { page: 'Devices', path: '/devices', alice: [], loading: 'Loading device list...', loadsOnOpen: true },
  { page: 'History', path: '/pro-histories', alice: [], loading: 'Loading history...', loadsOnOpen: true },
  { page: 'Members', path: '/member-management', alice: [], loading: 'Loading...', loadsOnOpen: true },
  { page: 'Purchase', path: '/purchase', alice: ['$543.21'], loading: 'Loading members...' },
  { page: 'Connection screen', path: '/', alice: [], loading: 'Loading node list...', tab: true },
].map((p) => (p.loadsOnOpen ? { guest: p.loading, ...p } : p));

type Ending = 'Switch Account' | 'a 401 with her data shown' | 'a 401 while her data is on its way';
const endings: Ending[] = ['Switch Account', 'a 401 with her data shown', 'a 401 while her data is on its way'];
const rows = pages.flatMap((p) => endings.filter((e) => p.loadsOnOpen || e !== 'a 401 while her data is on its way').map((ending) => ({ ...p, ending })));

/** What shows of alice, or a failure, or an empty list where her data was. */
const aliceOrFailure = (p: Page) => new RegExp(['alice', ...p.alice.map((s) => s.replace(/[.*+?^${}()|[\]\\$]/g, '\\$&'))].join('|'), 'i');
const FAILURE = /fail|error|No Devices|No History|No Invite Codes|No Members|earlier session|cancelled/i;

beforeAll(async () => {
  await englishTexts();
  // The tab screens are loaded on demand.
  await Promise.all([import('../features/account/Account'), import('../features/invite/InviteHub')]);
});

beforeEach(resetAppStores);

describe('an account page as the account changes', () => {
  it.each(rows)(
    '$page, $ending, then bob logs in',
    async (row) => {
      const service = accountCloud();
      service.state.holder = 'alice';
      beginSession();
      if (row.ending === 'a 401 while her data is on its way') service.state.holding = true;
      const commits = renderApp(row.path);
      const before = authChanges;

      if (row.ending === 'a 401 while her data is on its way') {
        await waitFor(() => expect(service.state.held.length).toBeGreaterThan(0), WAIT);
        service.state.revoked = true;
        const asked = service.state.held.length;
        service.state.holding = false;
        await act(async () => void (await cloud.userInfo(true)));
        service.state.held.splice(0, asked).forEach((answerLate) => answerLate());
      } else {
        await waitFor(() => expect(document.body).toHaveTextContent(/alice/i), WAIT);
        if (row.ending === 'Switch Account' && row.tab) {
          tab('Account');
          fireEvent.click(await screen.findByRole('button', { name: 'Switch Account' }, WAIT));
        } else if (row.ending === 'Switch Account') {
          await act(() => logout()); // what Switch Account does, with the page still open
        } else {
          service.state.revoked = true;
          await act(async () => void (await cloud.userInfo(true)));
        }
      }
      await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(false), WAIT);
      await settle();

      // The guest: from the log-out's own render on, nothing of alice, no failure, no empty list in her place.
      const guest = commits.filter((c) => c.changes > before);
      expect(guest.length).toBeGreaterThan(0);
      for (const { text, authenticated } of guest) {
        expect(authenticated).toBe(false);
        expect(text).not.toMatch(aliceOrFailure(row));
        expect(text).not.toMatch(FAILURE);
      }
      expect(useAlertStore.getState()).toMatchObject({ open: false });
      if (row.guest) expect(document.body).toHaveTextContent(row.guest);

      // bob logs in; his answers wait: his page shows it is loading, not alice's data.
      const asked = service.state.asked.length;
      service.state.revoked = false;
      service.state.holder = 'bob';
      service.state.holding = true;
      const bobs = authChanges + 1;
      act(() => beginSession());
      await waitFor(() => expect(document.body).toHaveTextContent(row.loading), WAIT);
      await service.release();
      await waitFor(() => expect(document.body).toHaveTextContent(/bob/i), WAIT);
      expect(service.state.asked.length).toBeGreaterThan(asked);
      for (const { text } of commits.filter((c) => c.changes >= bobs)) {
        expect(text).not.toMatch(aliceOrFailure(row));
        expect(text).not.toMatch(FAILURE);
      }
      expect(useAlertStore.getState()).toMatchObject({ open: false });
    },
    120_000,
  );
});

describe('a share link asked for just before Switch Account', () => {
  it.each(['Generate Complete Content', 'Generate Link'])(
    '%s: the answer after the log-out shows no failure',
    async (button) => {
      const service = accountCloud();
      const clipboard = vi.spyOn(platform, 'writeClipboard').mockResolvedValue();
      service.state.holder = 'alice';
      beginSession();
      renderApp('/invite');
      await screen.findByRole('img', { name: 'QR Code' }, WAIT);

      service.state.holding = true;
      fireEvent.click(screen.getByRole('button', { name: button }));
      fireEvent.click(await screen.findByRole('radio', { name: '7 days (Recommended)' }, WAIT));
      await waitFor(() => expect(service.state.asked.at(-1)).toMatch(/\/share-link\?/), WAIT);
      await waitFor(() => expect(service.state.held.length).toBe(1), WAIT);
      service.state.holding = false;
      await act(() => logout());
      await service.release();
      await settle();

      expect(useAlertStore.getState()).toMatchObject({ open: false });
      expect(document.body).not.toHaveTextContent(/Failed to get share link/);
      expect(clipboard).not.toHaveBeenCalled();
    },
    120_000,
  );
});
