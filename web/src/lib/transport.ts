// The one way every screen talks to the back end. Inside the desktop window
// commands go over the native bridge; in a browser they go to the server's
// command endpoint with the session's bearer token. Both give the reply value
// or reject with a CommandError whose message is the back end's own text.
import { errorMessage } from './errors';

export class CommandError extends Error {
  readonly command: string;
  readonly code: string | null;
  readonly status: number | null;
  constructor(command: string, message: string, code: string | null = null, status: number | null = null) {
    super(message);
    this.name = 'CommandError';
    this.command = command;
    this.code = code;
    this.status = status;
  }
}

export type ThumbnailTier = 'tiny' | 'grid' | 'preview';
export type Unlisten = () => void;

export interface Transport {
  readonly kind: 'bridge' | 'http';
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  // Bytes of a media route, for transports whose media needs credentials.
  fetchMedia(path: string, init?: { signal?: AbortSignal; range?: string }): Promise<Response>;
  // Whether an <img> can load the route's URL directly.
  readonly directMedia: boolean;
  mediaUrl(path: string): string;
  thumbnailPath(assetId: string, tier: ThumbnailTier): string;
  originalPath(assetId: string): string;
  // An address a <video> can play with seeking, when the back end offers one
  // (route "original", "motion" for a motion photo's embedded video, or
  // "derived" for a video's playback copy).
  streamUrl(assetId: string, route?: 'original' | 'motion' | 'derived'): string | null;
}

// The server's media routes.
export const serverMedia = {
  thumbnailPath: (assetId: string, tier: ThumbnailTier) =>
    `/ambrisa-api/v1/media/thumbnail/${encodeURIComponent(assetId)}/${tier}`,
  originalPath: (assetId: string) => `/ambrisa-api/v1/media/original/${encodeURIComponent(assetId)}`,
};

// The desktop's own scheme (the page's origin) serves the same media under shorter paths.
export const desktopMedia = {
  thumbnailPath: (assetId: string, tier: ThumbnailTier) => `/thumbnail/${encodeURIComponent(assetId)}/${tier}`,
  originalPath: (assetId: string) => `/original/${encodeURIComponent(assetId)}`,
};

// The error texts of a failed reply: the server's {"error":{"code","message"}}
// body, a bridge rejection (an Error, a text, or a {code,message} object), or
// the transport's own sentence when the back end said nothing readable.
export function errorFromReply(command: string, status: number | null, body: unknown): CommandError {
  if (body && typeof body === 'object') {
    const inner = (body as { error?: unknown }).error ?? body;
    if (inner && typeof inner === 'object') {
      const { code, message } = inner as { code?: unknown; message?: unknown };
      if (typeof message === 'string' && message.length > 0) {
        return new CommandError(command, message, typeof code === 'string' ? code : null, status);
      }
    }
    if (body instanceof Error && body.message) return new CommandError(command, body.message, null, status);
  }
  if (typeof body === 'string' && body.trim().length > 0) {
    const text = body.trim();
    if (text.startsWith('{')) {
      try {
        return errorFromReply(command, status, JSON.parse(text));
      } catch {
        // not JSON: the text itself is the message
      }
    }
    return new CommandError(command, text, null, status);
  }
  const what = status === null ? 'without a reason' : `with HTTP status ${status} and no error message`;
  return new CommandError(command, `The command ${command} failed ${what}.`, null, status);
}

// ---- HTTP to the server -------------------------------------------------

export interface HttpSession {
  endpoint: string; // base address, e.g. http://127.0.0.1:8787
  token: string;
}

export function normaliseEndpoint(endpoint: string): string {
  return endpoint.trim().replace(/\/+$/, '');
}

export function createHttpTransport(session: HttpSession, fetchImpl: typeof fetch = fetch.bind(globalThis)): Transport {
  const base = normaliseEndpoint(session.endpoint);
  const auth = `Bearer ${session.token}`;
  const unreachable = (command: string, error: unknown) =>
    new CommandError(
      command,
      `The server at ${base} could not be reached: ${errorMessage(error)}.`,
      'unreachable',
      null,
    );
  return {
    kind: 'http',
    directMedia: false,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      let response: Response;
      try {
        response = await fetchImpl(`${base}/ambrisa-api/v1/commands/${encodeURIComponent(command)}`, {
          method: 'POST',
          headers: { authorization: auth, 'content-type': 'application/json' },
          body: JSON.stringify(args),
        });
      } catch (error) {
        throw unreachable(command, error);
      }
      const text = await response.text();
      if (!response.ok) {
        let body: unknown = text;
        try {
          body = JSON.parse(text);
        } catch {
          // keep the text
        }
        throw errorFromReply(command, response.status, body);
      }
      if (text.length === 0) return null as T;
      try {
        return JSON.parse(text) as T;
      } catch {
        throw new CommandError(command, `The server's reply to ${command} is not valid JSON.`, 'invalid_reply', response.status);
      }
    },
    listen() {
      // The server pushes no events; screens poll.
      return () => {};
    },
    async fetchMedia(path, init = {}) {
      const headers: Record<string, string> = { authorization: auth };
      if (init.range) headers.range = init.range;
      try {
        return await fetchImpl(`${base}${path}`, { headers, signal: init.signal });
      } catch (error) {
        if (error instanceof DOMException && error.name === 'AbortError') throw error;
        throw unreachable(path, error);
      }
    },
    mediaUrl(path) {
      return `${base}${path}`;
    },
    ...serverMedia,
    streamUrl() {
      // The media player cannot send the token: videos are fetched whole.
      return null;
    },
  };
}

// ---- The desktop's native bridge ---------------------------------------

interface BridgeModule {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen?(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  // The loopback address of a ranged video route, which the media player can read.
  videoUrl?(route: string, assetId: string): string | null;
}
interface MessageHandler {
  postMessage(message: unknown): Promise<unknown> | unknown;
}
interface BridgeWindow {
  ambrisa?: BridgeModule;
  webkit?: { messageHandlers?: { ambrisa?: MessageHandler } };
  addEventListener: Window['addEventListener'];
  removeEventListener: Window['removeEventListener'];
}

export function bridgeAvailable(w: unknown = globalThis): boolean {
  const win = w as BridgeWindow;
  return Boolean(win?.webkit?.messageHandlers?.ambrisa || typeof win?.ambrisa?.invoke === 'function');
}

// The raw handler's reply: the command's compact JSON text (a value already read passes).
function readBridgeReply(command: string, reply: unknown): unknown {
  if (typeof reply !== 'string') return reply ?? null;
  if (reply.length === 0) return null;
  try {
    return JSON.parse(reply);
  } catch {
    throw new CommandError(command, `The desktop's reply to ${command} is not valid JSON.`, 'invalid_reply');
  }
}

export function createBridgeTransport(w: unknown = globalThis): Transport {
  const win = w as BridgeWindow;
  const module = typeof win.ambrisa?.invoke === 'function' ? win.ambrisa : null;
  const handler = win.webkit?.messageHandlers?.ambrisa ?? null;
  return {
    kind: 'bridge',
    directMedia: true,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      let reply: unknown;
      try {
        // The module hands back the value already read (a command that
        // answers a string, such as a new id, gives that string); the raw
        // handler gives the reply's JSON text.
        if (module) return ((await module.invoke(command, args)) ?? null) as T;
        if (handler) reply = await handler.postMessage({ cmd: command, args });
        else throw new Error('The desktop bridge is not available.');
      } catch (error) {
        if (error instanceof CommandError) throw error;
        throw errorFromReply(command, null, error);
      }
      return readBridgeReply(command, reply) as T;
    },
    listen(event, fn) {
      if (module?.listen) {
        const off = module.listen(event, fn);
        let stop: Unlisten | null = null;
        let stopped = false;
        Promise.resolve(off).then((s) => {
          if (stopped) s();
          else stop = s;
        });
        return () => {
          stopped = true;
          stop?.();
        };
      }
      const listener = (e: Event) => {
        const detail = (e as CustomEvent<{ event: string; payload: unknown }>).detail;
        if (detail?.event === event) fn(detail.payload);
      };
      win.addEventListener('ambrisa-event', listener);
      return () => win.removeEventListener('ambrisa-event', listener);
    },
    async fetchMedia(path, init = {}) {
      const headers: Record<string, string> = {};
      if (init.range) headers.range = init.range;
      return fetch(path, { headers, signal: init.signal });
    },
    mediaUrl(path) {
      return path;
    },
    ...desktopMedia,
    streamUrl(assetId, route = 'original') {
      return module?.videoUrl?.(route, assetId) ?? null;
    },
  };
}
