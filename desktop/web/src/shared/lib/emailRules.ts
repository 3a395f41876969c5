// The two e-mail rules: the log-in forms send the address as typed (trimmed); the binding and member
// fields normalise it to lower case without blanks.

const LOGIN_EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const STRICT_EMAIL = /^[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}$/i;

export function passesLoginEmailRule(address: string): boolean {
  const trimmed = address.trim();
  return trimmed !== '' && LOGIN_EMAIL.test(trimmed);
}

export function normalizeEmailInput(text: string): string {
  return text.trim().toLowerCase().replace(/\s+/g, '');
}

export function isValidEmail(value: string): boolean {
  return STRICT_EMAIL.test(value);
}

/** The value of a cookie, not URL-decoded; null without a document or a match. */
export function getCookie(name: string): string | null {
  if (typeof document === 'undefined') return null;
  for (const piece of document.cookie.split(';')) {
    const part = piece.replace(/^\s+/, '');
    if (part.startsWith(name + '=')) return part.slice(name.length + 1);
  }
  return null;
}
