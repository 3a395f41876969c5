// Answers of the cloud API kept in memory and mirrored in local storage, each with an optional expiry.
const TAG = '[CacheStore]';
export const CACHE_PREFIX = 'zelto_cache:';

export interface CacheEntry {
  data: unknown;
  expireAt?: number;
}

export class CacheStore {
  private memory = new Map<string, CacheEntry>();

  set(key: string, data: unknown, options: { ttl?: number } = {}): void {
    const entry: CacheEntry = options.ttl !== undefined ? { data, expireAt: Date.now() + options.ttl * 1000 } : { data };
    this.memory.set(key, entry);
    try {
      localStorage.setItem(CACHE_PREFIX + key, JSON.stringify(entry));
    } catch (err) {
      console.warn(`${TAG} Failed to persist cache:`, key, err);
    }
  }

  private lookup(key: string): CacheEntry | null {
    const hit = this.memory.get(key);
    if (hit) return hit;
    const storageKey = CACHE_PREFIX + key;
    let raw: string | null = null;
    try {
      raw = localStorage.getItem(storageKey);
    } catch {
      return null;
    }
    if (raw === null) return null;
    try {
      const entry = JSON.parse(raw) as CacheEntry;
      if (entry === null || typeof entry !== 'object') throw new Error('not an entry');
      this.memory.set(key, entry);
      return entry;
    } catch (err) {
      console.warn(`${TAG} Failed to read cache from localStorage:`, err);
      try {
        localStorage.removeItem(storageKey);
      } catch {
        // nothing more to do
      }
      return null;
    }
  }

  get<T = unknown>(key: string, allowExpired = false): T | null {
    const entry = this.lookup(key);
    if (!entry || entry.data === null || entry.data === undefined) return null;
    if (entry.expireAt !== undefined && entry.expireAt < Date.now()) {
      if (!allowExpired) return null;
      console.debug(`${TAG} Returning expired cache for fallback:`, key);
    }
    return entry.data as T;
  }

  delete(key: string): void {
    this.memory.delete(key);
    try {
      localStorage.removeItem(CACHE_PREFIX + key);
    } catch (err) {
      console.warn(`${TAG} Failed to delete cache:`, err);
    }
  }

  clear(): void {
    this.memory.clear();
    try {
      const keys: string[] = [];
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k?.startsWith(CACHE_PREFIX)) keys.push(k);
      }
      keys.forEach((k) => localStorage.removeItem(k));
    } catch (err) {
      console.warn(`${TAG} Failed to clear cache:`, err);
    }
  }
}

export const cacheStore = new CacheStore();
