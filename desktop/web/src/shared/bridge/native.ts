// Low-level channel to the desktop program (see README.md in this folder for the wire contract).
// Every call is one script message {cmd, args}; the reply resolves or rejects the promise.

export interface ZeltoOsInfo {
  platform?: string;
  arch?: string;
  family?: string;
  version?: string;
}

interface ScriptMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    __ZELTO_OS__?: ZeltoOsInfo;
    webkit?: { messageHandlers?: { zelto?: ScriptMessageHandler } };
  }
}

export const NATIVE_EVENT = 'zelto:event';

function handler(): ScriptMessageHandler {
  const h = window.webkit?.messageHandlers?.zelto;
  if (!h) throw new Error('desktop bridge unavailable');
  return h;
}

/** Invokes a command of the desktop program; rejects with the native error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await handler().postMessage({ cmd, args })) as T;
}

/** OS values the native side injects before any page script runs. */
export function osInfo(): ZeltoOsInfo | undefined {
  return window.__ZELTO_OS__;
}

interface NativeEventDetail {
  event: string;
  id: number;
  payload: unknown;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<number, Listener>();
let nextHandler = 1;
let dispatcherInstalled = false;

function installDispatcher() {
  if (dispatcherInstalled) return;
  dispatcherInstalled = true;
  window.addEventListener(NATIVE_EVENT, (e) => {
    const detail = (e as CustomEvent<NativeEventDetail>).detail;
    if (!detail || typeof detail.id !== 'number') return;
    listeners.get(detail.id)?.(detail.payload);
  });
}

/** Listens for a native event; resolves to a function that removes the listener. */
export async function listen(event: string, callback: Listener): Promise<() => Promise<void>> {
  installDispatcher();
  const handlerId = nextHandler++;
  const eventId = await invoke<number>('plugin:event|listen', { event, handler: handlerId });
  listeners.set(eventId, callback);
  return async () => {
    listeners.delete(eventId);
    await invoke('plugin:event|unlisten', { event, eventId });
  };
}
