// Requests to the service's loopback HTTP interface, carried by the http plug-in.
// Every request has a time-out so a hung service cannot hold requests open for ever; every failure
// (refused by the program, transport error, time-out, non-JSON answer) resolves to {code: -1}.
import { httpRequest } from './http';
import { transportFailure, type Envelope } from './envelope';

export const SERVICE_ORIGIN = 'http://127.0.0.1:1777';

export const STATUS_TIMEOUT_MS = 5_000;
// Control actions answer at once or after short work on the service; cloud actions are bounded by the
// service's own 30 s cloud time-out, so a little more than that is enough.
export const CORE_TIMEOUT_MS = 30_000;
export const API_TIMEOUT_MS = 35_000;
// Control actions that do slow work before answering.
const slowCoreActionTimeoutMs: Record<string, number> = {
  fix_network: 120_000,
};

export function timeoutFor(path: '/core' | '/api/exec', action: string): number {
  if (path === '/api/exec') return API_TIMEOUT_MS;
  if (action === 'status') return STATUS_TIMEOUT_MS;
  return slowCoreActionTimeoutMs[action] ?? CORE_TIMEOUT_MS;
}

export async function postEnvelope(path: '/core' | '/api/exec', action: string, params: unknown): Promise<Envelope> {
  try {
    const res = await httpRequest({
      method: 'POST',
      url: SERVICE_ORIGIN + path,
      headers: [['Content-Type', 'application/json']],
      body: JSON.stringify({ action, params }),
      timeoutMs: timeoutFor(path, action),
    });
    // The parsed answer is the result whatever the HTTP status; plain-text refusals fail to parse.
    const answer: unknown = JSON.parse(res.body);
    if (answer === null || typeof answer !== 'object') return transportFailure('Invalid answer from service');
    return answer as Envelope;
  } catch (err) {
    return transportFailure(err instanceof Error ? err.message : 'Network error');
  }
}
