// Error reporting of the interface. The DSN is a build setting (VITE_SENTRY_DSN); empty turns
// reporting off. No personal data is sent: e-mail addresses are scrubbed from events and breadcrumbs.
import * as Sentry from '@sentry/react';

const EMAIL_RE = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
const REDACTED = '[email]';

export function scrubEmails<T>(value: T): T {
  if (typeof value === 'string') return value.replace(EMAIL_RE, REDACTED) as T;
  if (Array.isArray(value)) return value.map(scrubEmails) as T;
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) out[k] = scrubEmails(v);
    return out as T;
  }
  return value;
}

export function initErrorReporting(dsn: string = import.meta.env.VITE_SENTRY_DSN ?? ''): boolean {
  if (!dsn) return false;
  Sentry.init({
    dsn,
    environment: 'production',
    tracesSampleRate: 1.0,
    replaysSessionSampleRate: 0.1,
    replaysOnErrorSampleRate: 1.0,
    dataCollection: { userInfo: false },
    beforeSend: (event) => scrubEmails(event),
    beforeBreadcrumb: (crumb) => scrubEmails(crumb),
  });
  return true;
}
