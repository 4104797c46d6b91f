// How the viewer plays a video: from its original when the back end says the
// web view can, else (or once the original fails to play) from the WebM
// playback copy the desktop makes on request.
import { errorMessage } from './errors';
import type { Transport } from './transport';

export interface PlaybackDecision {
  direct: boolean;
  reason?: string;
}

// The copy's address as the desktop answers it; the player reads it through
// the same ranged video route as originals.
const COPY_ANSWER = /^ambrisa:\/\/derived\/([^/?#]+)$/;

export function playbackCopyUrl(transport: Transport, assetId: string, answer: unknown): string {
  const match = typeof answer === 'string' ? COPY_ANSWER.exec(answer) : null;
  let named: string | null = null;
  try {
    named = match ? decodeURIComponent(match[1]) : null;
  } catch {
    named = null;
  }
  if (named !== assetId) throw new Error(`The back end answered “${String(answer)}”, which is not a playback copy of this video.`);
  return transport.streamUrl(assetId, 'derived') ?? `derived/${encodeURIComponent(assetId)}`;
}

// Whether to try the original first. A back end without the decision plays
// originals directly, as every web view tries them first anyway.
export async function playsDirectly(transport: Transport, assetId: string): Promise<boolean> {
  try {
    const decision = await transport.invoke<PlaybackDecision | null>('video_playback_decision', { assetId });
    return decision?.direct !== false;
  } catch {
    return true;
  }
}

export type CopyOutcome = { ok: true; url: string } | { ok: false; message: string };

// Asks for the playback copy (made once, then kept by the desktop) and names
// the address to play; a refusal carries the back end's own text.
export async function requestPlaybackCopy(transport: Transport, assetId: string): Promise<CopyOutcome> {
  try {
    const answer = await transport.invoke<unknown>('transcode_video_for_playback', { assetId });
    return { ok: true, url: playbackCopyUrl(transport, assetId, answer) };
  } catch (error) {
    return { ok: false, message: errorMessage(error) };
  }
}
