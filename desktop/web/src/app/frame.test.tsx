import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, useLocation } from 'react-router';
import { englishTexts } from '../test/i18nForTests';
import { platform, type ShellBridge } from '../shared/bridge/shellBridge';
import { ThemeProvider } from '../shared/theme/ThemeProvider';
import { useVPNStore } from '../shared/stores/vpnStore';
import { useAuthStore } from '../shared/stores/authStore';
import { useLayoutStore } from '../shared/stores/layoutStore';
import { useLoginDialogStore } from '../shared/stores/loginDialogStore';
import { cacheStore } from '../shared/api/cacheStore';
import { ServiceAlertBar } from '../features/notices/ServiceAlertBar';
import { ForceUpgradeDialog } from '../features/updates/ForceUpgradeDialog';
import { AppRoutes } from './AppRoutes';

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

function renderAt(path: string, ui: React.ReactNode) {
  return render(
    <ThemeProvider>
      <MemoryRouter initialEntries={[path]}>
        {ui}
        <Where />
      </MemoryRouter>
    </ThemeProvider>,
  );
}

function fakeCloud(config: unknown) {
  window._j6 = {
    core: { exec: vi.fn(async () => ({ code: -1, message: 'down' })) } as unknown as ShellBridge['core'],
    api: { exec: vi.fn(async () => ({ code: 0, data: config })) },
    platform,
  };
}

beforeAll(async () => {
  await englishTexts();
});

beforeEach(() => {
  cacheStore.clear();
  useVPNStore.setState({ status: null, localState: null, serviceConnected: true, serviceFailedSince: null });
  useAuthStore.setState({ isAuthenticated: false, isAuthChecking: false });
  useLoginDialogStore.getState().close();
  platform.version = '0.3.18';
  useLayoutStore.getState().setLayoutMode('mobile'); // the window is 320 to 480 px wide
  fakeCloud({});
});

describe('service alert bar', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('shows after 10 s of failed polls and clears with the next good one', async () => {
    renderAt('/', <ServiceAlertBar />);
    act(() => useVPNStore.getState().setServiceFailed(true));
    await act(() => vi.advanceTimersByTimeAsync(9000));
    expect(screen.queryByTestId('service-alert-bar')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByTestId('service-alert-bar')).toHaveTextContent('Service Connection Failed');
    act(() => useVPNStore.getState().setServiceFailed(false));
    expect(screen.queryByTestId('service-alert-bar')).toBeNull();
  });

  it.each([
    [103, 'Network Connection Error'],
    [570, null],
  ])('status error %i -> %s', (code, title) => {
    useVPNStore.setState({ status: { state: 'error', error: { code, message: 'x' } } });
    renderAt('/', <ServiceAlertBar />);
    if (title) expect(screen.getByRole('alert')).toHaveTextContent(title);
    else expect(screen.queryByRole('alert')).toBeNull();
  });

  it('Resolve opens the service-error page', async () => {
    useVPNStore.setState({ status: { state: 'error', error: { code: 101, message: 'x' } } });
    renderAt('/account', <ServiceAlertBar />);
    fireEvent.click(screen.getByRole('button', { name: 'Resolve' }));
    expect(screen.getByTestId('where')).toHaveTextContent('/service-error');
  });
});

describe('routes', () => {
  it.each(['/index.html', '/no/such/page'])('%s goes to the connection screen', async (path) => {
    renderAt(path, <AppRoutes />);
    expect(await screen.findByTestId('bottom-navigation')).toBeInTheDocument();
    expect(screen.getByTestId('where')).toHaveTextContent(/^\/$/);
  });

  it('a guest on /devices sees the page and the log-in dialog with the devices message', async () => {
    renderAt('/devices', <AppRoutes />);
    expect(await screen.findByText('Log in to view and manage your devices')).toBeInTheDocument();
    expect(useLoginDialogStore.getState()).toMatchObject({ trigger: 'guard:/devices', redirectPath: '/devices' });
  });

  it('the bottom bar says Activate for a guest and Purchase after log-in', async () => {
    renderAt('/', <AppRoutes />);
    expect(await screen.findByRole('button', { name: 'Activate' })).toBeInTheDocument();
    act(() => useAuthStore.setState({ isAuthenticated: true }));
    expect(await screen.findByRole('button', { name: 'Purchase' })).toBeInTheDocument();
  });
});

describe('forced upgrade', () => {
  it('opens for an older program and cannot be closed', async () => {
    fakeCloud({ minClientVersion: 'v0.4.0' });
    renderAt('/', <ForceUpgradeDialog />);
    const dialog = await screen.findByRole('dialog');
    expect(dialog).toHaveTextContent('Your current app version (0.3.18) is no longer supported. Please update to version 0.4.0 or higher to continue.');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.click(document.querySelector('.MuiBackdrop-root')!);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Update Now']);
  });

  it('stays closed when the program is new enough', async () => {
    fakeCloud({ minClientVersion: '0.3.18' });
    renderAt('/', <ForceUpgradeDialog />);
    await act(() => Promise.resolve());
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
