// The account screen's membership card around a log-in, with the service's answers held by the test.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Envelope } from '../../shared/bridge/envelope';
import { platform, type ShellBridge } from '../../shared/bridge/shellBridge';
import { beginSession, dropSession } from '../../shared/api/j6Api';
import { formatDate } from '../../shared/lib/formatDate';
import { useAuthStore } from '../../shared/stores/authStore';
import { ThemeProvider } from '../../shared/theme/ThemeProvider';
import { englishTexts } from '../../test/i18nForTests';
import Account from './Account';

/** A user record whose membership ends `days` days from now (in the past when negative). */
const member = (days: number) => ({
  expiredAt: Math.floor(Date.now() / 1000) + days * 86400,
  loginIdentifies: [{ type: 'email', value: 'member@example.test' }],
});

/** The service's user-info answers, one promise per request, each settled by the test. */
function holdUserInfo() {
  const pending: Array<(answer: Envelope) => void> = [];
  const exec = vi.fn((action: string, params?: unknown) => {
    const path = (params as { path?: string } | undefined)?.path;
    if (action === 'api_request' && path === '/api/user/info') return new Promise<Envelope>((resolve) => pending.push(resolve));
    return Promise.resolve<Envelope>({ code: 0, data: {} });
  });
  window._j6 = { core: {} as ShellBridge['core'], api: { exec }, platform };
  return {
    count: () => pending.length,
    answer: async (index: number, envelope: Envelope) => {
      await act(async () => pending[index](envelope));
    },
  };
}

/** Every text put into the page from now on, kept even when a later render takes it away again. */
function watchTexts() {
  const seen: string[] = [];
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'characterData') seen.push(record.target.textContent ?? '');
      for (const node of record.addedNodes) seen.push(node.textContent ?? '');
    }
  });
  observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  return {
    shown: (text: string) => {
      for (const record of observer.takeRecords()) for (const node of record.addedNodes) seen.push(node.textContent ?? '');
      return seen.some((t) => t.includes(text));
    },
  };
}

async function openAccountAsGuest() {
  await englishTexts();
  render(
    <ThemeProvider>
      <MemoryRouter>
        <Account />
      </MemoryRouter>
    </ThemeProvider>,
  );
  await act(() => Promise.resolve());
  expect(screen.getByTestId('membership-card')).toHaveTextContent('Not Logged In');
}

async function logIn() {
  // What a successful log-in does (useLoginForm).
  await act(async () => beginSession());
}

describe('membership card after a log-in', () => {
  beforeEach(() => {
    useAuthStore.setState({ isAuthenticated: false, isAuthChecking: false });
  });

  it('logged in, user data not fetched yet: loading, never "Load Failed"; then the member', async () => {
    const service = holdUserInfo();
    await openAccountAsGuest();
    const texts = watchTexts();
    await logIn();
    expect(service.count()).toBeGreaterThan(0);
    expect(screen.getByRole('progressbar')).toBeInTheDocument();
    expect(texts.shown('Load Failed')).toBe(false);

    await service.answer(0, { code: 0, data: member(30) });
    expect(screen.getByTestId('membership-card')).toHaveTextContent('Standard');
    expect(texts.shown('Load Failed')).toBe(false);
    expect(texts.shown('Retry')).toBe(false);
  });

  it('a fetch that failed shows "Load Failed"; Retry asks again and loads', async () => {
    const service = holdUserInfo();
    await openAccountAsGuest();
    await logIn();
    await service.answer(0, { code: 500, message: 'cloud unreachable' });
    expect(screen.getByTestId('membership-card')).toHaveTextContent('Load Failed');

    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(() => Promise.resolve());
    expect(service.count()).toBe(2);
    await service.answer(1, { code: 0, data: member(30) });
    expect(screen.getByTestId('membership-card')).toHaveTextContent('Standard');
  });

  it('a fetch sent before a log-out that answers after the next log-in changes nothing', async () => {
    const service = holdUserInfo();
    await openAccountAsGuest();
    await logIn();
    await act(async () => dropSession());
    expect(screen.getByTestId('membership-card')).toHaveTextContent('Not Logged In');
    await logIn();
    expect(service.count()).toBe(2);
    await service.answer(1, { code: 0, data: member(30) });
    await service.answer(0, { code: 0, data: member(-1) });
    expect(screen.getByTestId('membership-card')).toHaveTextContent('Standard');
    expect(screen.getByTestId('membership-card')).toHaveTextContent(formatDate(member(30).expiredAt));
  });
});
