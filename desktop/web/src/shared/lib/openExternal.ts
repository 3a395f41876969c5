import { j6 } from '../bridge/shellBridge';

export function isHttpUrl(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** Opens an address with the system's handler; without the desktop program, in a new window. */
export async function openExternal(url: string, failureLog: string): Promise<void> {
  try {
    const open = window._j6 ? j6().platform.openExternal : undefined;
    if (!open) throw new Error('openExternal unavailable');
    await open(url);
  } catch (err) {
    console.error(failureLog, err);
    window.open(url, '_blank', 'noopener,noreferrer');
  }
}
