// A stand-in for the desktop program's script-message channel: records every {cmd, args} and answers
// from per-command handlers.
import { vi } from 'vitest';

export type Handler = (args: Record<string, unknown>) => unknown;

export function installFakeNative(handlers: Record<string, Handler> = {}) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const postMessage = vi.fn(async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw new Error(`Command ${cmd} not found`);
    return h(args);
  });
  window.webkit = { messageHandlers: { zelto: { postMessage } } };
  return { calls, handlers, postMessage };
}

/** Handlers that route the http plug-in to one answer function of (url, body). */
export function httpHandlers(answer: (url: string, body: string | null) => { status: number; body: string } | Promise<{ status: number; body: string }>) {
  const pending = new Map<number, { url: string; data: string | null }>();
  const bodies = new Map<number, string>();
  let next = 1;
  return {
    'plugin:http|fetch': (args: Record<string, unknown>) => {
      const cfg = args.clientConfig as { url: string; data: string | null };
      const rid = next++;
      pending.set(rid, { url: cfg.url, data: cfg.data });
      return rid;
    },
    'plugin:http|fetch_send': async (args: Record<string, unknown>) => {
      const req = pending.get(args.rid as number)!;
      const res = await answer(req.url, req.data);
      const bodyRid = next++;
      bodies.set(bodyRid, res.body);
      return { status: res.status, statusText: '', url: req.url, headers: [], rid: bodyRid };
    },
    'plugin:http|fetch_read_body': (args: Record<string, unknown>) => bodies.get(args.rid as number),
    'plugin:http|fetch_cancel': () => null,
  };
}
