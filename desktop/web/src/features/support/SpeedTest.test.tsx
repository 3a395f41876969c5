import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { englishTexts } from '../../test/i18nForTests';
import { switchLanguage } from '../../shared/i18n/i18n';
import { platform, type ShellBridge } from '../../shared/bridge/shellBridge';
import { SpeedTest } from './SpeedTest';

// The service's own progress texts, as it sends them in every language.
const RUNNING = [
  { stage: 'finding_server', message: '正在查找最佳服务器...', percentage: 0, current_speed: 0 },
  { stage: 'ping_test', message: '正在测试延迟 (Tokyo Speed)...', percentage: 20, current_speed: 0 },
  { stage: 'download_test', message: '下载测速中...', percentage: 60, current_speed: 93.1 },
  { stage: 'upload_test', message: '正在测试上传速度...', percentage: 70, current_speed: 0 },
];

function fakeService(statuses: unknown[]) {
  let at = 0;
  const exec = vi.fn(async (action: string) => {
    if (action === 'speedtest') return { code: 0, message: 'Speedtest started', data: { started: true } };
    return { code: 0, message: 'Speedtest status', data: statuses[Math.min(at++, statuses.length - 1)] };
  });
  window._j6 = { core: { exec } as unknown as ShellBridge['core'], api: { exec: vi.fn() }, platform };
}

beforeAll(async () => {
  await englishTexts();
});
beforeEach(() => vi.useFakeTimers());
afterAll(async () => {
  vi.useRealTimers();
  await switchLanguage('en-US');
});

describe('speed test progress and result', () => {
  it.each([
    ['en-US', ['Finding the best server...', 'Testing latency (Tokyo Speed)...', 'Testing download speed...', 'Testing upload speed...'], 'Latency'],
    [
      'ja',
      [
        '最適なサーバーを探しています...',
        '遅延を測定しています (Tokyo Speed)...',
        'ダウンロード速度を測定しています...',
        'アップロード速度を測定しています...',
      ],
      '遅延',
    ],
    ['zh-TW', ['正在尋找最佳伺服器...', '正在測試延遲 (Tokyo Speed)...', '正在測試下載速度...', '正在測試上傳速度...'], '延遲'],
  ])('%s: each stage in the shown language; a latency under 1 ms reads <1 ms', async (language, lines, latencyLabel) => {
    await switchLanguage(language);
    fakeService([
      ...RUNNING.map((progress) => ({ status: 'running', progress })),
      {
        status: 'completed',
        progress: { stage: 'complete', message: '测速完成', percentage: 100 },
        result: { success: true, server_name: 'Tokyo Speed', jitter_ms: 2, download_mbps: 93.1, upload_mbps: 40, duration_ms: 9000 },
      },
    ]);
    render(<SpeedTest />);
    fireEvent.click(screen.getByRole('button'));
    for (const line of lines) {
      await act(() => vi.advanceTimersByTimeAsync(500));
      expect(screen.getByTestId('speedtest-progress')).toHaveTextContent(line);
      for (const { message } of RUNNING) expect(document.body.textContent).not.toContain(message.slice(0, 6));
    }
    await act(() => vi.advanceTimersByTimeAsync(500));
    const latency = screen.getByText(latencyLabel).nextSibling;
    expect(latency).toHaveTextContent(/^<1 ms$/);
    expect(screen.getByText('2 ms')).toBeInTheDocument();
  });
});
