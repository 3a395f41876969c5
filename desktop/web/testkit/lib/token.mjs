// Access tokens of the cloud stand-in: JWT-shaped, with the claims the service reads (user_id, device_id,
// exp). The signature is a random tag the stand-in remembers; nobody checks it as a signature.
import { randomBytes } from 'node:crypto';

const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');

export function makeAccessToken({ userId, deviceId, exp }) {
  return [b64url({ alg: 'HS256', typ: 'JWT' }), b64url({ user_id: userId, device_id: deviceId, exp }), randomBytes(16).toString('base64url')].join('.');
}

// The device id a token was issued to, or '' for text that is not such a token.
export function tokenDeviceId(token) {
  const parts = String(token).split('.');
  if (parts.length !== 3) return '';
  try {
    return String(JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8')).device_id ?? '');
  } catch {
    return '';
  }
}
