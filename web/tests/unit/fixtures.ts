import type { AssetSummary } from '../../src/lib/records';
import type { Transport } from '../../src/lib/transport';

let serial = 0;

export function asset(at: string | null, width = 4000, height = 3000, extra: Partial<AssetSummary> = {}): AssetSummary {
  serial++;
  const id = `00000000-0000-4000-8000-${String(serial).padStart(12, '0')}`;
  return {
    identity: { asset_id: id, space_id: '11111111-1111-4111-8111-111111111111', original_blob: 'a'.repeat(64), media_kind: 'image' },
    metadata: {
      mime_type: 'image/jpeg', pixel_width: width, pixel_height: height, duration_millis: null, orientation: null,
      captured_at: at, latitude: null, longitude: null, camera_make: null, camera_model: null, lens_make: null,
      lens_model: null, iso: null, f_number: null, focal_length_mm: null,
    },
    isFavorite: false, isArchived: false, isTrashed: false, rating: 0, pickState: 'unflagged', colorLabel: '',
    sourcePath: null, gridThumbnailReady: true, gallerySortAt: at,
    ...extra,
  };
}

// A transport that records each call and answers from the handler.
export function fakeTransport(handler: (command: string, args: Record<string, unknown>) => unknown): Transport & { calls: [string, Record<string, unknown>][] } {
  const calls: [string, Record<string, unknown>][] = [];
  return {
    calls,
    kind: 'bridge',
    directMedia: true,
    async invoke<T>(command: string, args: Record<string, unknown> = {}) {
      calls.push([command, args]);
      return (await handler(command, args)) as T;
    },
    listen: () => () => {},
    fetchMedia: async () => new Response(),
    mediaUrl: (p: string) => p,
    thumbnailPath: (id: string) => id,
    originalPath: (id: string) => id,
    streamUrl: () => null,
  };
}
