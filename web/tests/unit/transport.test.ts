import { describe, expect, it } from 'vitest';
import { bridgeAvailable, CommandError, createBridgeTransport, createHttpTransport, errorFromReply } from '../../src/lib/transport';

type Call = { url: string; init: RequestInit };

function fakeFetch(status: number, body: string, calls: Call[] = []): typeof fetch {
  return (async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    return new Response(body, { status, headers: { 'content-type': 'application/json' } });
  }) as unknown as typeof fetch;
}

async function failure(p: Promise<unknown>): Promise<CommandError> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(CommandError);
    return e as CommandError;
  }
  throw new Error('expected a failure');
}

describe('HTTP transport', () => {
  it('posts the arguments with the bearer token to the command route and gives the reply value', async () => {
    const calls: Call[] = [];
    const transport = createHttpTransport({ endpoint: 'http://127.0.0.1:8787/', token: 't'.repeat(32) }, fakeFetch(200, '[{"startAt":"x"}]', calls));
    expect(await transport.invoke('timeline_buckets', { granularity: 'month' })).toEqual([{ startAt: 'x' }]);
    expect(calls[0].url).toBe('http://127.0.0.1:8787/ambrisa-api/v1/commands/timeline_buckets');
    expect(calls[0].init.method).toBe('POST');
    expect((calls[0].init.headers as Record<string, string>).authorization).toBe(`Bearer ${'t'.repeat(32)}`);
    expect(JSON.parse(calls[0].init.body as string)).toEqual({ granularity: 'month' });
  });

  it.each([
    [401, '{"error":{"code":"unauthorized","message":"valid Bearer token required"}}', 'unauthorized', 'valid Bearer token required'],
    [404, '{"error":{"code":"unknown_operation","message":"unsupported operation: import_libraries"}}', 'unknown_operation', 'unsupported operation: import_libraries'],
    [500, '{"error":{"code":"catalog_error","message":"catalog operation failed"}}', 'catalog_error', 'catalog operation failed'],
    [502, '<html>bad gateway</html>', null, '<html>bad gateway</html>'],
    [503, '', null, 'The command import_libraries failed with HTTP status 503 and no error message.'],
  ])('HTTP %i gives the back end\'s own text', async (status, body, code, message) => {
    const transport = createHttpTransport({ endpoint: 'http://h', token: 'k' }, fakeFetch(status, body));
    const error = await failure(transport.invoke('import_libraries', { paths: ['/p'] }));
    expect(error.message).toBe(message);
    expect(error.code).toBe(code);
    expect(error.status).toBe(status);
    expect(error.command).toBe('import_libraries');
  });

  it('says which server could not be reached', async () => {
    const refused = (async () => {
      throw new TypeError('Failed to fetch');
    }) as unknown as typeof fetch;
    const error = await failure(createHttpTransport({ endpoint: 'http://127.0.0.1:1', token: 'k' }, refused).invoke('get_bootstrap'));
    expect(error.code).toBe('unreachable');
    expect(error.message).toBe('The server at http://127.0.0.1:1 could not be reached: Failed to fetch.');
  });

  it('a reply that is not JSON is a failure, an empty one is null', async () => {
    const bad = await failure(createHttpTransport({ endpoint: 'http://h', token: 'k' }, fakeFetch(200, '{oops')).invoke('x'));
    expect(bad.code).toBe('invalid_reply');
    expect(await createHttpTransport({ endpoint: 'http://h', token: 'k' }, fakeFetch(200, '')).invoke('x')).toBeNull();
    expect(await createHttpTransport({ endpoint: 'http://h', token: 'k' }, fakeFetch(200, 'null')).invoke('x')).toBeNull();
  });

  it('sends the token and the range with media requests', async () => {
    const calls: Call[] = [];
    const transport = createHttpTransport({ endpoint: 'http://h', token: 'k' }, fakeFetch(206, 'xx', calls));
    await transport.fetchMedia(transport.originalPath('a'), { range: 'bytes=0-1' });
    expect(calls[0].url).toBe('http://h/ambrisa-api/v1/media/original/a');
    expect(calls[0].init.headers).toEqual({ authorization: 'Bearer k', range: 'bytes=0-1' });
    expect(transport.thumbnailPath('a', 'preview')).toBe('/ambrisa-api/v1/media/thumbnail/a/preview');
    expect(transport.streamUrl('a')).toBeNull(); // the player cannot send the token
  });
});

describe('bridge transport', () => {
  function windowWith(postMessage: (m: unknown) => unknown) {
    const target = new EventTarget();
    return Object.assign(target, { webkit: { messageHandlers: { ambrisa: { postMessage } } } });
  }

  it('posts {cmd, args} and reads the JSON text reply', async () => {
    const sent: unknown[] = [];
    const w = windowWith(async (m) => {
      sent.push(m);
      return '{"spaceId":"s","summary":{"readyAssets":3}}';
    });
    expect(bridgeAvailable(w)).toBe(true);
    expect(bridgeAvailable({})).toBe(false);
    const transport = createBridgeTransport(w);
    expect(await transport.invoke('get_bootstrap')).toEqual({ spaceId: 's', summary: { readyAssets: 3 } });
    expect(sent).toEqual([{ cmd: 'get_bootstrap', args: {} }]);
    // Media come from the desktop's own scheme, at its paths.
    expect(transport.mediaUrl(transport.thumbnailPath('a', 'grid'))).toBe('/thumbnail/a/grid');
    expect(transport.originalPath('a')).toBe('/original/a');
    expect(transport.streamUrl('a')).toBeNull();
  });

  it('a string the bridge module answers is the value itself, not JSON text to read again', async () => {
    const w = Object.assign(new EventTarget(), { ambrisa: { invoke: async () => '0b7c1d2e-1111-4222-8333-444455556666' } });
    expect(await createBridgeTransport(w).invoke('create_album', { title: 'Trip' })).toBe('0b7c1d2e-1111-4222-8333-444455556666');
    const raw = windowWith(async () => '"0b7c1d2e-1111-4222-8333-444455556666"');
    expect(await createBridgeTransport(raw).invoke('create_album', { title: 'Trip' })).toBe('0b7c1d2e-1111-4222-8333-444455556666');
  });

  it('videos play from the loopback address the bridge module gives', () => {
    const w = Object.assign(new EventTarget(), {
      ambrisa: { invoke: async () => null, videoUrl: (route: string, id: string) => `http://127.0.0.1:9/${route}/${id}?token=t` },
    });
    expect(createBridgeTransport(w).streamUrl('a b')).toBe('http://127.0.0.1:9/original/a b?token=t');
  });

  it.each([
    [new Error('The local Ambrisa backend did not finish initializing.'), 'The local Ambrisa backend did not finish initializing.', null],
    ['rating must be between zero and five', 'rating must be between zero and five', null],
    ['{"code":"catalog_error","message":"catalog operation failed"}', 'catalog operation failed', 'catalog_error'],
    [undefined, 'The command set_asset_review_state failed without a reason.', null],
  ])('a rejection %j gives the text %j', async (rejection, message, code) => {
    const transport = createBridgeTransport(windowWith(() => Promise.reject(rejection)));
    const error = await failure(transport.invoke('set_asset_review_state', { rating: 6 }));
    expect(error.message).toBe(message);
    expect(error.code).toBe(code);
  });

  it('prefers the bridge module and passes its events on', async () => {
    const handlers = new Map<string, (p: unknown) => void>();
    const w = Object.assign(new EventTarget(), {
      ambrisa: {
        invoke: async (name: string, args: unknown) => ({ name, args }),
        listen: (event: string, fn: (p: unknown) => void) => {
          handlers.set(event, fn);
          return () => handlers.delete(event);
        },
      },
    });
    const transport = createBridgeTransport(w);
    expect(await transport.invoke('job_progress', { a: 1 })).toEqual({ name: 'job_progress', args: { a: 1 } });
    const got: unknown[] = [];
    const stop = transport.listen('job_queue_changed', (p) => got.push(p));
    handlers.get('job_queue_changed')!(7);
    await Promise.resolve();
    stop();
    expect(got).toEqual([7]);
    expect(handlers.has('job_queue_changed')).toBe(false);
  });

  it('without a module, events arrive as ambrisa-event on the window', () => {
    const w = windowWith(() => null);
    const transport = createBridgeTransport(w);
    const got: unknown[] = [];
    const stop = transport.listen('scan_finished', (p) => got.push(p));
    w.dispatchEvent(new CustomEvent('ambrisa-event', { detail: { event: 'scan_finished', payload: 1 } }));
    w.dispatchEvent(new CustomEvent('ambrisa-event', { detail: { event: 'other', payload: 2 } }));
    stop();
    w.dispatchEvent(new CustomEvent('ambrisa-event', { detail: { event: 'scan_finished', payload: 3 } }));
    expect(got).toEqual([1]);
  });
});

describe('errorFromReply', () => {
  it('reads a bare {code,message} as the bridge may give it', () => {
    const error = errorFromReply('x', null, { code: 'conflict', message: 'busy' });
    expect([error.code, error.message]).toEqual(['conflict', 'busy']);
  });
});
