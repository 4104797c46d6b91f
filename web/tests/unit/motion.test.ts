import { describe, expect, it } from 'vitest';
import { loadMotion, motionRange, motionSource } from '../../src/lib/motion';
import { createBridgeTransport, createHttpTransport } from '../../src/lib/transport';
import type { MediaGroup, MotionComponent } from '../../src/lib/records';

const component = (over: Partial<MotionComponent> = {}): MotionComponent => ({
  componentId: 'c', assetId: 'a', spaceId: 's', sourceBlobHash: 'h'.repeat(64), parserVersion: '1', evidenceDigest: 'd',
  evidence: {}, primaryMimeType: 'image/jpeg', videoMimeType: 'video/mp4', videoCodec: 'h264', videoOffset: 1000,
  videoLength: 500, presentationTimestampUs: 1_500_000, isCurrent: true, sourceAvailable: true,
  observedAt: '2024-01-01T00:00:00Z', lastSeenAt: '2024-01-01T00:00:00Z', ...over,
});
const group = (over: Partial<MediaGroup> = {}): MediaGroup => ({
  groupId: 'g', spaceId: 's', groupKind: 'live_zevir', primaryAssetId: 'a', companionAssetId: 'v', pairObservationDigest: 'p', ...over,
});

describe('motion source', () => {
  it.each([
    ['an embedded video', component(), null, { kind: 'embedded', start: 1000, length: 500, stillSeconds: 1.5 }],
    ['an unknown still frame', component({ presentationTimestampUs: -1 }), null, { kind: 'embedded', stillSeconds: null }],
    ['a file not readable with its hash', component({ sourceAvailable: false }), null, null],
    ['a stale component', component({ isCurrent: false }), null, null],
    ['a Live pair headed by the photo', null, group(), { kind: 'companion', assetId: 'v' }],
    ['a Live pair seen from its video', null, group({ primaryAssetId: 'v', companionAssetId: 'a' }), null],
    ['a RAW+JPEG pair', null, group({ groupKind: 'raw_jpeg' }), null],
    ['the embedded video first', component(), group(), { kind: 'embedded' }],
    ['nothing', null, null, null],
  ])('%s', (_, c, g, want) => {
    const got = motionSource('a', c as MotionComponent | null, g as MediaGroup | null);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it('asks for the inclusive byte range of the embedded video', () => {
    expect(motionRange({ start: 1000, length: 500 })).toBe('bytes=1000-1499');
  });
});

describe('loading the motion', () => {
  it('plays from the desktop\'s motion route when the bridge offers one', async () => {
    const w = { ambrisa: { invoke: async () => null, videoUrl: (r: string, id: string) => `http://127.0.0.1:9/${r}/${id}?token=t` }, addEventListener() {}, removeEventListener() {} };
    const source = motionSource('a', component(), null)!;
    expect(await loadMotion(createBridgeTransport(w), source)).toEqual({ url: 'http://127.0.0.1:9/motion/a?token=t', owned: false });
  });

  it('fetches the range of the original with the token in a browser, and refuses a whole-file answer', async () => {
    const seen: { url: string; range?: string; auth?: string }[] = [];
    let status = 206;
    const fetchImpl = (async (url: string, init: RequestInit) => {
      const headers = init.headers as Record<string, string>;
      seen.push({ url, range: headers.range, auth: headers.authorization });
      return new Response(new Uint8Array(500), { status });
    }) as unknown as typeof fetch;
    const transport = createHttpTransport({ endpoint: 'http://srv', token: 'tok' }, fetchImpl);
    const media = await loadMotion(transport, motionSource('a', component(), null)!);
    expect(media.owned).toBe(true);
    expect(seen[0]).toEqual({ url: 'http://srv/ambrisa-api/v1/media/original/a', range: 'bytes=1000-1499', auth: 'Bearer tok' });
    status = 200;
    await expect(loadMotion(transport, motionSource('a', component(), null)!)).rejects.toThrow(/whole file/);
  });

  it('shows the server\'s own failure text', async () => {
    const fetchImpl = (async () => new Response(JSON.stringify({ error: { code: 'conflict', message: 'motion source unavailable' } }), { status: 409 })) as unknown as typeof fetch;
    const transport = createHttpTransport({ endpoint: 'http://srv', token: 'tok' }, fetchImpl);
    await expect(loadMotion(transport, { kind: 'companion', assetId: 'v' })).rejects.toThrow('motion source unavailable');
  });
});
