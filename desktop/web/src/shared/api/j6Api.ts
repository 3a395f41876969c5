// Client for the service's cloud actions (/api/exec), with an optional answer cache.
import type { Envelope } from '../bridge/envelope';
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

/** Logs the interface out: the user is a guest and no cached answer of the previous user survives. */
export function dropSession() {
  useAuthStore.getState().setIsAuthenticated(false);
  cacheStore.clear();
}

function hasData(answer: Envelope): boolean {
  return answer.code === 0 && 'data' in answer;
}

async function send(action: string, params: unknown): Promise<Envelope> {
  return j6().api.exec(action, params);
}

async function revalidateInBackground(action: string, params: unknown, cache: CacheOptions) {
  try {
    const answer = await send(action, params);
    if (hasData(answer)) {
      cacheStore.set(cache.key, answer.data, { ttl: cache.ttl });
      console.debug(`${TAG} Background revalidation completed:`, cache.key);
    } else if (answer.code === 401) {
      console.warn(`${TAG} Background revalidation got 401:`, cache.key);
      dropSession();
    } else if (answer.code === 402) {
      console.warn(`${TAG} Background revalidation got 402:`, cache.key);
    }
  } catch {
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

      let answer: Envelope;
      try {
        answer = await send(action, params);
      } catch (err) {
        answer = { code: -1, message: 'Network request failed' };
        void err;
      }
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
        dropSession();
        return answer as Envelope<T>;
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
