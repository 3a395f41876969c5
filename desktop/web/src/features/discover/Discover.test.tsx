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
    await act(() => vi.advanceTimersByTimeAsync(14_900));
    expect(frame()).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(100));
    expect(frame()).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(frame()?.getAttribute('src')).toBe('http://192.0.2.1/discovery');
    // A page that loads in time stays.
    fireEvent.load(frame()!);
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(frame()).not.toBeNull();
  });
});
