import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { installFakeNative } from '../../test/fakeNative';
import { NATIVE_EVENT } from '../../shared/bridge/native';
import { errorCodeMessage, ensureSuccess } from '../../shared/api/errorCodes';
import { UpdateBanner } from './UpdateBanner';

describe('update banner', () => {
  it('appears on "update-ready", Later hides it, Update Now calls the shell', async () => {
    const native = installFakeNative({
      'plugin:event|listen': () => 5,
      'plugin:event|unlisten': () => null,
      get_update_status: () => null,
      apply_update_now: () => {
        throw new Error('No update available');
      },
    });
    render(<UpdateBanner />);
    await act(() => Promise.resolve());
    expect(screen.queryByTestId('update-banner')).toBeNull();
    act(() => {
      window.dispatchEvent(
        new CustomEvent(NATIVE_EVENT, { detail: { event: 'update-ready', id: 5, payload: { current_version: '0.3.18', new_version: '0.4.0' } } }),
      );
    });
    expect(screen.getByTestId('update-banner')).toHaveTextContent('v0.4.0 is ready to install');
    fireEvent.click(screen.getByRole('button', { name: 'Update Now' }));
    await act(() => Promise.resolve());
    expect(native.calls.map((c) => c.cmd)).toContain('apply_update_now');
    fireEvent.click(screen.getByRole('button', { name: 'Later' }));
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  it('shows at once when the shell already holds a prepared update', async () => {
    installFakeNative({ 'plugin:event|listen': () => 1, get_update_status: () => ({ current_version: '0.3.18', new_version: '0.3.19' }) });
    render(<UpdateBanner />);
    expect(await screen.findByText('v0.3.19')).toBeInTheDocument();
  });
});

describe('result code texts', () => {
  const t = vi.fn((key: string, def: string) => (key === 'auth:auth.unauthorized' ? 'Login Required' : def));

  it.each([
    [401, 'server says no', undefined, 'Login Required'],
    [999, 'server says no', 'fallback', 'server says no'],
    [999, '', 'fallback', 'fallback'],
    [999, '', undefined, 'Unknown error'],
    [571, 'x', undefined, 'All server addresses failed'],
  ])('ensureSuccess(%i, %j, fallback %j) throws %j', (code, server, fallback, text) => {
    expect(() => ensureSuccess(code, server, t, fallback)).toThrow(text);
  });

  it('code 0 passes and known codes use their key', () => {
    expect(() => ensureSuccess(0, '', t)).not.toThrow();
    expect(errorCodeMessage(401, t)).toBe('Login Required');
  });
});
