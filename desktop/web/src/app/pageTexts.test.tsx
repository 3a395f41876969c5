// Texts of the history, invite-code and device pages as a reader meets them in each language.
import { render, screen, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter } from 'react-router';
import type { ReactNode } from 'react';
import { englishTexts } from '../test/i18nForTests';
import { switchLanguage } from '../shared/i18n/i18n';
import { platform, type ShellBridge } from '../shared/bridge/shellBridge';
import { cacheStore } from '../shared/api/cacheStore';
import { useAuthStore } from '../shared/stores/authStore';
import { ThemeProvider } from '../shared/theme/ThemeProvider';
import ProHistoriesPage from '../features/account/ProHistoriesPage';
import DevicesPage from '../features/account/DevicesPage';
import InviteCodesPage from '../features/invite/InviteCodesPage';

const at = 1_767_268_800; // 2026-01-01 12:00 UTC: the same day in any time zone
const CLOUD: Record<string, unknown> = {
  '/api/user/pro-histories': {
    items: [
      { type: 'invite_purchase_reward', days: 1, createdAt: at },
      { type: 'recharge', days: 30, createdAt: at, order: { uuid: 'o-1', isPaid: true, payAmount: 999, payAt: at } },
      { type: 'some_future_type', days: 7, createdAt: at },
    ],
    pagination: { page: 0, pageSize: 10, total: 3 },
  },
  '/api/invite/my-codes': { items: [{ code: 'abc', registerCount: 3, purchaseCount: 1, purchaseReward: 0, createdAt: at }] },
  '/api/user/devices': { items: [{ udid: 'other', remark: 'Laptop', tokenLastUsedAt: at }] },
  '/api/user/info': { expiredAt: at + 86400, loginIdentifies: [] },
};

function fakeCloud() {
  const exec = vi.fn(async (_action: string, params: { path: string }) => ({ code: 0, data: CLOUD[params.path.split('?')[0]] }));
  window._j6 = { core: {} as ShellBridge['core'], api: { exec }, platform };
}

const shown = (ui: ReactNode) =>
  render(
    <ThemeProvider>
      <MemoryRouter>{ui}</MemoryRouter>
    </ThemeProvider>,
  );

beforeAll(async () => {
  await englishTexts();
});
beforeEach(() => {
  cacheStore.clear();
  useAuthStore.setState({ isAuthenticated: true, isAuthChecking: false });
  fakeCloud();
});
afterAll(async () => {
  await switchLanguage('en-US');
});

describe('page texts', () => {
  it.each([
    ['en-US', ['Invite Reward', 'Recharge', 'Other', '+1 day', '+30 days', 'Payment Time: '], ['1 person', '3 people'], 'Last Login: 2026-01-01'],
    ['en-GB', ['Invite Reward', '+1 day', '+7 days'], ['1 person', '3 people'], 'Last Login: 2026-01-01'],
    ['zh-CN', ['邀请奖励', '充值', '其他', '+1 天', '+30 天', '支付时间：'], ['1 人', '3 人'], '最后登录：2026-01-01'],
    ['zh-TW', ['邀請獎勵', '+30 天'], ['1 人', '3 人'], '上次登入：2026-01-01'],
    ['ja', ['招待特典', 'その他', '+1 日', '+30 日'], ['1 人', '3 人'], '最終ログイン：2026-01-01'],
  ])('%s', async (language, history, people, lastLogin) => {
    await switchLanguage(language);
    const page = shown(<ProHistoriesPage />);
    await waitFor(() => expect(screen.getAllByTestId('history-entry')).toHaveLength(3), { timeout: 5000 });
    const text = page.container.textContent ?? '';
    for (const piece of history) expect(text).toContain(piece);
    expect(text).not.toMatch(/invite_purchase_reward|some_future_type|Days|天数|天數|日数/);
    page.unmount();

    const codes = shown(<InviteCodesPage />);
    await waitFor(() => expect(screen.getByTestId('invite-code-card')).toBeInTheDocument(), { timeout: 5000 });
    for (const piece of people) expect(screen.getByTestId('invite-code-card')).toHaveTextContent(piece);
    codes.unmount();

    shown(<DevicesPage />);
    await waitFor(() => expect(document.body.textContent).toContain(lastLogin), { timeout: 5000 });
  });
});
