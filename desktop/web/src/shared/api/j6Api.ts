// Client for the service's cloud actions (/api/exec), with an optional answer cache.
import { TRANSPORT_FAILURE, transportFailure, type Envelope } from '../bridge/envelope';
import { j6 } from '../bridge/shellBridge';
import { useAuthStore } from '../stores/authStore';
import { cacheStore } from './cacheStore';

const TAG = '[J6Api]';

export interface CacheOptions {
  key: string;
  ttl?: number;
  revalidate?: boolean;
  allowExpired?: boolean;
  forceRefresh?: boolean;
}

export interface J6ApiOptions {
  cache?: CacheOptions;
}

export interface J6ApiClient {
  exec<T = unknown>(action: string, params?: unknown): Promise<Envelope<T>>;
}

/**
 * Every log-in and log-out starts the next session. An answer belongs to the session its request was asked
 * in: one that arrives later speaks for another account (or none), so it is neither cached nor handed to
 * the caller, who gets a cancelled answer instead.
 */
let session = 0;

/**
 * What a request gets when its answer arrives in a later session. Nobody failed: the screen that asked
 * belongs to the session that ended, so it shows nothing of it (no alert, no failure state). It still
 * reads as a failure (code -1) to a caller that only tests for success.
 */
export interface CancelledAnswer extends Envelope<never> {
  code: typeof TRANSPORT_FAILURE;
  cancelled: true;
}

const CANCELLED: CancelledAnswer = Object.freeze({ code: TRANSPORT_FAILURE, cancelled: true, message: 'Cancelled by a log-in or log-out' });

/** True for the answer of a request that a log-in or log-out cancelled: the caller drops it silently. */
export function isCancelled(answer: Envelope<unknown>): answer is CancelledAnswer {
  return (answer as Partial<CancelledAnswer>).cancelled === true;
}

/** The log-in and log-out themselves start a session: their answers are delivered whenever they come. */
const sessionActions = new Set(['login', 'logout']);

function startSession(authenticated: boolean) {
  session += 1;
  cacheStore.clear();
  useAuthStore.getState().changeAccount(authenticated);
}

/** Logs the interface out: the user is a guest and no cached answer of the previous user survives. */
export function dropSession() {
  startSession(false);
}

/** Logs the interface in after the service accepted a log-in; nothing of the previous session survives. */
export function beginSession() {
  startSession(true);
}

/** The current session's number, for a decision that must not outlive its session. */
export function currentSession(): number {
  return session;
}

function hasData(answer: Envelope): boolean {
  return answer.code === 0 && 'data' in answer;
}

/** The service's answer, or null when it arrived after a log-in or log-out that came since the request. */
async function send(action: string, params: unknown): Promise<Envelope | null> {
  const askedIn = session;
  let answer: Envelope;
  try {
    answer = await j6().api.exec(action, params);
  } catch {
    answer = transportFailure('Network request failed');
  }
  if (askedIn === session || sessionActions.has(action)) return answer;
  console.debug(`${TAG} Dropped an answer from an earlier session:`, action);
  return null;
}

async function revalidateInBackground(action: string, params: unknown, cache: CacheOptions) {
  const answer = await send(action, params);
  if (answer === null) return;
  if (hasData(answer)) {
    cacheStore.set(cache.key, answer.data, { ttl: cache.ttl });
    console.debug(`${TAG} Background revalidation completed:`, cache.key);
  } else if (answer.code === 401) {
    console.warn(`${TAG} Background revalidation got 401:`, cache.key);
    dropSession();
  } else if (answer.code === 402) {
    console.warn(`${TAG} Background revalidation got 402:`, cache.key);
  } else {
    console.debug(`${TAG} Background revalidation failed:`, cache.key);
  }
}

export function J6Api(options: J6ApiOptions = {}): J6ApiClient {
  const { cache } = options;
  return {
    async exec<T>(action: string, params?: unknown): Promise<Envelope<T>> {
      if (cache && !cache.forceRefresh) {
        const hit = cacheStore.get<T>(cache.key);
        if (hit !== null) {
          console.debug(`${TAG} Cache hit:`, cache.key);
          if (cache.revalidate) {
            console.debug(`${TAG} Revalidating in background:`, cache.key);
            void revalidateInBackground(action, params, cache);
          }
          return { code: 0, data: hit };
        }
      }
      if (cache?.forceRefresh) console.debug(`${TAG} Force refresh:`, cache.key);

      const answer = await send(action, params);
      if (answer === null) return CANCELLED;
      if (answer.code === -1) {
        console.error(`${TAG} Network error:`, answer.message);
        if (cache?.allowExpired) {
          const stale = cacheStore.get<T>(cache.key, true);
          if (stale !== null) {
            console.info(`${TAG} Using expired cache as fallback:`, cache.key);
            return { code: 0, data: stale };
          }
        }
        return answer as Envelope<T>;
      }
      if (answer.code === 401) {
        console.warn(`${TAG} 401 Unauthorized`);
        // The cloud ended the user's session: the screen that asked belongs to it, like any screen whose
        // answer comes after a log-out. A guest's refusal ends nothing and is the guest's answer.
        const endedSession = useAuthStore.getState().isAuthenticated;
        dropSession();
        return endedSession ? CANCELLED : (answer as Envelope<T>);
      }
      if (answer.code === 402) {
        console.warn(`${TAG} 402 Membership Expired`);
        return answer as Envelope<T>;
      }
      if (cache && hasData(answer)) {
        cacheStore.set(cache.key, answer.data, { ttl: cache.ttl });
        console.debug(`${TAG} Response cached:`, cache.key);
      }
      return answer as Envelope<T>;
    },
  };
}
