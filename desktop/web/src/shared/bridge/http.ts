// HTTP through the desktop program's http plug-in: the native side performs the request, the web
// view's own network stack is not used. Only loopback addresses pass the program's scope.
import { invoke } from './native';

export interface HttpRequest {
  method: string;
  url: string;
  headers: Array<[string, string]>;
  body: string | null;
  /** Cancels the request and fails with "Request timed out" after this many milliseconds. */
  timeoutMs: number;
}

export interface HttpResponse {
  status: number;
  statusText: string;
  body: string;
}

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
  rid: number;
}

export class TimeoutError extends Error {
  constructor() {
    super('Request timed out');
    this.name = 'TimeoutError';
  }
}

export async function httpRequest(req: HttpRequest): Promise<HttpResponse> {
  let rid: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let timedOut = false;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      timedOut = true;
      if (rid !== undefined) invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
      reject(new TimeoutError());
    }, req.timeoutMs);
  });
  const exchange = async (): Promise<HttpResponse> => {
    rid = await invoke<number>('plugin:http|fetch', {
      clientConfig: { method: req.method, url: req.url, headers: req.headers, data: req.body },
    });
    if (timedOut) {
      invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
      throw new TimeoutError();
    }
    const head = await invoke<FetchSendAnswer>('plugin:http|fetch_send', { rid });
    const body = await invoke<string>('plugin:http|fetch_read_body', { rid: head.rid });
    return { status: head.status, statusText: head.statusText, body };
  };
  try {
    return await Promise.race([exchange(), deadline]);
  } finally {
    clearTimeout(timer);
  }
}
