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

export function speedResultRows(r: SpeedResult) {
  return {
    download: formatSpeed(r.download_mbps),
    upload: formatSpeed(r.upload_mbps),
    latency: r.latency_ms ? String(r.latency_ms) : 'N/A',
    jitter: r.jitter_ms ? String(r.jitter_ms) : 'N/A',
    duration: r.duration_ms ? (r.duration_ms / 1000).toFixed(2) : '0',
    server: r.server_name || 'N/A',
  };
}
