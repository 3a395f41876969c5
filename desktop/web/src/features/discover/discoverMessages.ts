import { isHttpUrl } from '../../shared/lib/openExternal';

/** The address a framed page's message asks to open, or null when the message is not to be acted upon. */
export function externalLinkFrom(event: { origin: string; data: unknown }, allowedOrigin: string | null): string | null {
  if (!allowedOrigin || event.origin !== allowedOrigin) return null;
  const data = event.data as { type?: unknown; url?: unknown } | null;
  if (!data || typeof data !== 'object' || data.type !== 'external-link') return null;
  if (typeof data.url !== 'string' || !data.url || !isHttpUrl(data.url)) return null;
  return data.url;
}

export function originOf(url: string): string | null {
  try {
    const origin = new URL(url).origin;
    return origin === 'null' ? null : origin;
  } catch {
    return null;
  }
}
