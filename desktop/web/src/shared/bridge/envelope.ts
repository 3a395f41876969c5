/** The answer envelope shared with the service: code 0 is success, -1 a transport failure. */
export interface Envelope<T = unknown> {
  code: number;
  message?: string;
  data?: T;
}

export const TRANSPORT_FAILURE = -1;

export function transportFailure(message: string): Envelope<never> {
  return { code: TRANSPORT_FAILURE, message };
}
