// What the troubleshooting page shows for the service's answers.

export interface SpeedProgress {
  stage?: string;
  message?: string;
  percentage?: number;
  current_speed?: number;
}

export interface SpeedResult {
  success: boolean;
  server_name?: string;
  server_id?: string;
  latency_ms?: number;
  jitter_ms?: number;
  download_mbps?: number;
  upload_mbps?: number;
  packet_loss?: number;
  duration_ms?: number;
  error?: string;
}

export interface SpeedStatus {
  status?: string;
  progress?: SpeedProgress;
  result?: SpeedResult;
}

export function fixNetworkMessageKey(code: number): string {
  if (code === 0) return 'dashboard:troubleshooting.fixNetwork.success';
  if (code === 400) return 'dashboard:troubleshooting.fixNetwork.unsupported';
  return 'dashboard:troubleshooting.fixNetwork.error';
}

export function formatSpeed(value?: number): string {
  return (value || 0).toFixed(2);
}

/**
 * A time of the result in whole milliseconds. The service leaves zero values out, so in a successful test
 * (its latency was measured) an absent time is one under a millisecond.
 */
function millis(value: number | undefined, measured: boolean): string {
  if (value) return `${value} ms`;
  return measured ? '<1 ms' : 'N/A';
}

export function speedResultRows(r: SpeedResult) {
  return {
    download: formatSpeed(r.download_mbps),
    upload: formatSpeed(r.upload_mbps),
    latency: millis(r.latency_ms, r.success),
    jitter: millis(r.jitter_ms, r.success),
    duration: r.duration_ms ? (r.duration_ms / 1000).toFixed(2) : '0',
    server: r.server_name || 'N/A',
  };
}

const STAGE_KEYS: Record<string, string> = {
  finding_server: 'dashboard:troubleshooting.speedtest.stage.findingServer',
  ping_test: 'dashboard:troubleshooting.speedtest.stage.ping',
  download_test: 'dashboard:troubleshooting.speedtest.stage.download',
  upload_test: 'dashboard:troubleshooting.speedtest.stage.upload',
  complete: 'dashboard:troubleshooting.speedtest.stage.complete',
};

/**
 * The progress line in the shown language: the text of the service's stage (its own message is in
 * Chinese). The latency stage names the server inside the message's brackets. A stage this interface
 * does not know keeps the service's message.
 */
export function speedStageText(progress: SpeedProgress, t: (key: string, options?: Record<string, unknown>) => string): string {
  const key = progress.stage ? STAGE_KEYS[progress.stage] : undefined;
  if (!key) return progress.message ?? '';
  const server = progress.stage === 'ping_test' ? /\((.+)\)/.exec(progress.message ?? '')?.[1] : undefined;
  return server ? t(key + 'Server', { name: server }) : t(key);
}
