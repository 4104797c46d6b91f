// The desktop's bridge to the page, served as ambrisa://ambrisa.localhost/ambrisa-bridge.js
// and also installed before any page script runs as the frozen global `window.ambrisa`.
//
//   invoke(name, args = {}) -> Promise<value>
//     Runs the desktop command `name` (exact, case-sensitive) with the JSON
//     object `args` (lowerCamelCase keys). Resolves with the reply value
//     (already parsed: object, array, string, number, boolean or null);
//     rejects with an Error whose message is the command's failure text. A
//     name that is not a command rejects with "unknown command: <name>".
//   listen(event, fn) -> unlisten()
//     Calls fn(payload) for every event `event` the desktop sends (for example
//     "ambrisa://rapid-batch-export-progress"); unlisten() stops it.
//   video -> {baseUrl, token} | null
//     The loopback listener that serves the ranged video routes (original,
//     derived, motion): the media player does not read the ambrisa: scheme.
//   videoUrl(route, assetId) -> string | null
//     `${baseUrl}/${route}/${assetId}?token=${token}` for <video src>; images
//     and thumbnails stay on ambrisa://ambrisa.localhost/thumbnail/<id>/<tier>.
//
// Underneath: await window.webkit.messageHandlers.ambrisa.postMessage({cmd, args});
// the reply is the value's JSON text. Events arrive through
// window.__ambrisaEmit(event, payloadJsonText), called by the desktop.
const bridge = globalThis.ambrisa;
export const invoke = bridge.invoke;
export const listen = bridge.listen;
export const video = bridge.video;
export const videoUrl = bridge.videoUrl;
export default bridge;
