// The moving part of a photo: the video embedded in a motion photo's own file
// (a byte range of the original), or the companion video of a Live pair.
import type { MediaGroup, MotionComponent } from './records';
import type { Transport } from './transport';

export type MotionSource =
  | { kind: 'embedded'; assetId: string; mimeType: string; start: number; length: number; stillSeconds: number | null }
  | { kind: 'companion'; assetId: string };

// What can play for a photo, from the two lookups' answers. An embedded video
// whose file is not readable with the recorded hash plays nothing.
export function motionSource(assetId: string, component: MotionComponent | null, group: MediaGroup | null): MotionSource | null {
  if (component && component.isCurrent && component.sourceAvailable && component.videoLength > 0 && component.videoOffset >= 0) {
    const pts = component.presentationTimestampUs;
    return {
      kind: 'embedded',
      assetId,
      mimeType: component.videoMimeType,
      start: component.videoOffset,
      length: component.videoLength,
      stillSeconds: pts !== null && pts >= 0 ? pts / 1e6 : null,
    };
  }
  if (group && group.groupKind === 'live_zevir' && group.primaryAssetId === assetId && group.companionAssetId) {
    return { kind: 'companion', assetId: group.companionAssetId };
  }
  return null;
}

// The byte range of the embedded video inside the original.
export function motionRange(source: { start: number; length: number }): string {
  return `bytes=${source.start}-${source.start + source.length - 1}`;
}

export interface MotionMedia {
  url: string;
  // An object URL this page made, to revoke when done.
  owned: boolean;
}

async function failureText(response: Response, fallback: string): Promise<string> {
  try {
    const body = await response.json();
    if (typeof body?.error?.message === 'string') return body.error.message;
  } catch {
    // keep the sentence
  }
  return fallback;
}

// An address a <video> can play: the desktop's ranged video routes, or the
// bytes fetched with the session's token.
export async function loadMotion(transport: Transport, source: MotionSource, signal?: AbortSignal): Promise<MotionMedia> {
  const route = source.kind === 'embedded' ? 'motion' : 'original';
  const stream = transport.streamUrl(source.assetId, route);
  if (stream) return { url: stream, owned: false };
  const range = source.kind === 'embedded' ? motionRange(source) : transport.directMedia ? 'bytes=0-' : undefined;
  const response = await transport.fetchMedia(transport.originalPath(source.assetId), { range, signal });
  if (!response.ok) throw new Error(await failureText(response, `The motion video could not be loaded (HTTP ${response.status}).`));
  if (source.kind === 'embedded' && response.status !== 206) {
    throw new Error('The server answered the whole file instead of the motion video\'s byte range.');
  }
  const bytes = await response.blob();
  const typed = source.kind === 'embedded' ? new Blob([bytes], { type: source.mimeType }) : bytes;
  return { url: URL.createObjectURL(typed), owned: true };
}
