// Requests to the service's loopback HTTP interface, carried by the http plug-in.
// Every request has a time-out so a hung service cannot hold requests open for ever; every failure
// (refused by the program, transport error, time-out, non-JSON answer) resolves to {code: -1}.
import { httpRequest } from './http';
import { transportFailure, type Envelope } from './envelope';

export const SERVICE_ORIGIN = 'http://127.0.0.1:1777';

export const STATUS_TIMEOUT_MS = 5_000;
export const DEFAULT_TIMEOUT_MS = 60_000;
// Actions that legitimately run long on the service side.
const slowActionTimeoutMs: Record<string, number> = {
  speedtest: 180_000,
  upload_logs: 180_000,
  fix_network: 180_000,
  diagnose: 180_000,
};

export function timeoutFor(action: string): number {
  if (action === 'status') return STATUS_TIMEOUT_MS;
  return slowActionTimeoutMs[action] ?? DEFAULT_TIMEOUT_MS;
}

export async function postEnvelope(path: '/core' | '/api/exec', action: string, params: unknown): Promise<Envelope> {
  try {
    const res = await httpRequest({
      method: 'POST',
      url: SERVICE_ORIGIN + path,
      headers: [['Content-Type', 'application/json']],
      body: JSON.stringify({ action, params }),
      timeoutMs: timeoutFor(action),
    });
    // The parsed answer is the result whatever the HTTP status; plain-text refusals fail to parse.
    const answer: unknown = JSON.parse(res.body);
    if (answer === null || typeof answer !== 'object') return transportFailure('Invalid answer from service');
    return answer as Envelope;
  } catch (err) {
    return transportFailure(err instanceof Error ? err.message : 'Network error');
  }
}
