// Thumbnail loading for the grid: a bounded number of requests in flight, the
// newest wishes first (what scrolled into view last is what the user looks
// at), aborted when a tile leaves the view, and object URLs kept in a
// reference-counted cache. A thumbnail that is not made yet (404) shows a
// placeholder and is asked for again later; the request itself queues it.
import type { ThumbnailTier, Transport } from './transport';

export class NotReady extends Error {
  constructor() {
    super('The thumbnail is not ready yet.');
  }
}

interface Entry {
  url: string;
  refs: number;
  used: number;
}

interface Wish {
  key: string;
  path: string;
  resolve: (url: string) => void;
  reject: (e: unknown) => void;
  signal?: AbortSignal;
}

export class ThumbnailLoader {
  private cache = new Map<string, Entry>();
  private queue: Wish[] = [];
  private inFlight = 0;
  private clock = 0;
  constructor(
    private readonly transport: Transport,
    private readonly maxInFlight = 8,
    private readonly keep = 800,
  ) {}

  // Resolves to a URL an <img> can show; call release(key) when done with it.
  acquire(assetId: string, tier: ThumbnailTier, signal?: AbortSignal): { key: string; url: Promise<string> } {
    const key = `${assetId}/${tier}`;
    const path = this.transport.thumbnailPath(assetId, tier);
    if (this.transport.directMedia) {
      return { key, url: Promise.resolve(this.transport.mediaUrl(path)) };
    }
    const hit = this.cache.get(key);
    if (hit) {
      hit.refs++;
      hit.used = ++this.clock;
      return { key, url: Promise.resolve(hit.url) };
    }
    const url = new Promise<string>((resolve, reject) => {
      this.queue.push({ key, path, resolve, reject, signal });
      this.pump();
    });
    return { key, url };
  }

  release(key: string): void {
    const entry = this.cache.get(key);
    if (entry && entry.refs > 0) entry.refs--;
    this.trim();
  }

  // Forget a cached thumbnail (the asset changed or was regenerated).
  forget(assetId: string): void {
    for (const tier of ['tiny', 'grid', 'preview']) {
      const key = `${assetId}/${tier}`;
      const entry = this.cache.get(key);
      if (entry && entry.refs === 0) {
        URL.revokeObjectURL(entry.url);
        this.cache.delete(key);
      }
    }
  }

  private trim(): void {
    if (this.cache.size <= this.keep) return;
    const idle = [...this.cache.entries()].filter(([, e]) => e.refs === 0).sort((a, b) => a[1].used - b[1].used);
    for (const [key, entry] of idle) {
      if (this.cache.size <= this.keep) break;
      URL.revokeObjectURL(entry.url);
      this.cache.delete(key);
    }
  }

  private pump(): void {
    while (this.inFlight < this.maxInFlight && this.queue.length > 0) {
      const wish = this.queue.pop()!; // newest first
      if (wish.signal?.aborted) {
        wish.reject(new DOMException('aborted', 'AbortError'));
        continue;
      }
      this.inFlight++;
      this.fetchOne(wish).finally(() => {
        this.inFlight--;
        this.pump();
      });
    }
  }

  private async fetchOne(wish: Wish): Promise<void> {
    try {
      const hit = this.cache.get(wish.key);
      if (hit) {
        hit.refs++;
        wish.resolve(hit.url);
        return;
      }
      const response = await this.transport.fetchMedia(wish.path, { signal: wish.signal });
      if (response.status === 404) throw new NotReady();
      if (!response.ok) throw new Error(`The thumbnail could not be loaded (HTTP ${response.status}).`);
      const blob = await response.blob();
      const url = URL.createObjectURL(blob);
      this.cache.set(wish.key, { url, refs: 1, used: ++this.clock });
      wish.resolve(url);
      this.trim();
    } catch (error) {
      wish.reject(error);
    }
  }
}

// Back-off for a thumbnail that is not ready: 2 s, 4 s, 8 s ... at most 30 s.
export function retryDelay(attempt: number): number {
  return Math.min(30000, 2000 * 2 ** Math.max(0, attempt));
}

// A route asked for again after a miss: a new address, so the view does not
// reuse the failed answer. Object URLs are shown as they are.
export function retryUrl(url: string, attempt: number): string {
  if (attempt <= 0 || !url.startsWith('/')) return url;
  return `${url}${url.includes('?') ? '&' : '?'}retry=${attempt}`;
}
