// A model pack's download progress from its files' sizes.
import type { ModelPackStatusReport } from './records';

export function byteText(bytes: number): string {
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

export function packProgress(pack: ModelPackStatusReport): { done: number; total: number; corrupt: number; doneText: string; totalText: string } {
  let done = 0;
  let total = 0;
  let corrupt = 0;
  for (const a of pack.artifacts) {
    total += a.totalBytes;
    // A corrupt file is fetched again, so it counts as not downloaded.
    if (a.state === 'corrupt') corrupt++;
    else done += Math.min(a.downloadedBytes, a.totalBytes);
  }
  return { done, total, corrupt, doneText: byteText(done), totalText: byteText(total) };
}
