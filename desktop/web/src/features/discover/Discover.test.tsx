import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { englishTexts } from '../../test/i18nForTests';
import { platform, type ShellBridge } from '../../shared/bridge/shellBridge';
import { cacheStore } from '../../shared/api/cacheStore';
import Discover from './Discover';

function cloudLinks(baseURL: string) {
  window._j6 = {
    core: {} as ShellBridge['core'],
    api: { exec: vi.fn(async () => ({ code: 0, data: { appLinks: { baseURL, discoveryPath: '/discovery' } } })) },
    platform,
  };
}

const frame = () => document.querySelector('iframe');

beforeAll(async () => {
  await englishTexts();
});
beforeEach(() => {
  cacheStore.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('discovery frame', () => {
  it.each([["javascript:parent.postMessage('ran','*')//"], ['data:text/html,<script>parent.x=1</script>'], ['file:///etc']])(
    '%s is never loaded: the error state shows',
    async (base) => {
      cloudLinks(base);
      render(<Discover />);
      await act(() => vi.advanceTimersByTimeAsync(0));
      expect(frame()).toBeNull();
      expect(screen.getByText('Load Failed')).toBeInTheDocument();
    },
  );

  it('a page not loaded after 15 s gives the error state; Retry loads it again', async () => {
    cloudLinks('http://192.0.2.1');
    render(<Discover />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(frame()?.getAttribute('src')).toBe('http://192.0.2.1/discovery');
    const bar = () => Number(screen.getByRole('progressbar').getAttribute('aria-valuenow'));
    await act(() => vi.advanceTimersByTimeAsync(2_000));
    const early = bar();
    expect(early).toBeGreaterThan(0);
    expect(early).toBeLessThan(50);
    await act(() => vi.advanceTimersByTimeAsync(12_900));
    expect(frame()).not.toBeNull();
    // Still under 90 % just before the error: the bar never claims a page that has not come.
    expect(bar()).toBeGreaterThan(early);
    expect(bar()).toBeLessThan(90);
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(frame()).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(frame()?.getAttribute('src')).toBe('http://192.0.2.1/discovery');
    // A page that loads in time fills the bar, then stays.
    fireEvent.load(frame()!);
    expect(bar()).toBe(100);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(frame()).not.toBeNull();
  });
});
