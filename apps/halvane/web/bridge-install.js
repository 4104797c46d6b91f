// Installed by the desktop at document start in its own pages only, called
// with {video: {baseUrl, token}} (video null when the video listener is off).
(config) => {
  if (globalThis.ambrisa) return;
  const handler = globalThis.webkit && globalThis.webkit.messageHandlers && globalThis.webkit.messageHandlers.ambrisa;
  const listeners = new Map();
  const invoke = async (name, args = {}) => {
    if (!handler) throw new Error('The desktop bridge is not available.');
    let reply;
    try {
      reply = await handler.postMessage({ cmd: String(name), args: args ?? {} });
    } catch (error) {
      throw new Error(error && error.message ? error.message : String(error));
    }
    return typeof reply === 'string' && reply.length > 0 ? JSON.parse(reply) : null;
  };
  const listen = (event, fn) => {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    set.add(fn);
    return () => set.delete(fn);
  };
  const video = config && config.video ? Object.freeze({ ...config.video }) : null;
  // The address of a ranged video route: the loopback listener, since the
  // media player does not read the ambrisa: scheme.
  const videoUrl = (route, assetId) =>
    video ? `${video.baseUrl}/${route}/${encodeURIComponent(assetId)}?token=${video.token}` : null;
  Object.defineProperty(globalThis, '__ambrisaEmit', {
    value: (event, payload) => {
      const value = typeof payload === 'string' && payload.length > 0 ? JSON.parse(payload) : null;
      for (const fn of [...(listeners.get(event) ?? [])]) {
        try { fn(value); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(globalThis, 'ambrisa', { value: Object.freeze({ invoke, listen, video, videoUrl }) });
}
