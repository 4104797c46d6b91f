// What the import and pipeline view shows of the back end's progress record.
import type { JobSummary, LibraryPipelineProgress } from './records';

export interface ProgressView {
  active: boolean;
  filesFound: number;
  counting: boolean;
  hashed: number;
  thumbnailsReady: number;
  thumbnailsTotal: number;
  failed: number;
  remaining: number;
  minutesLeft: number | null;
  bottleneck: string | null;
}

function completedOf(progress: LibraryPipelineProgress, kind: string): number {
  return progress.jobTimings.find((t) => t.kind === kind)?.completed ?? 0;
}

export function progressView(progress: LibraryPipelineProgress): ProgressView {
  const estimates = progress.jobTimings
    .map((t) => t.estimatedRemainingMinutes)
    .filter((m): m is number => typeof m === 'number');
  const fromBottleneck = progress.bottleneck?.estimatedRemainingMinutes ?? null;
  const minutesLeft = fromBottleneck ?? (estimates.length > 0 ? Math.max(...estimates) : null);
  const active = progress.remaining > 0 || progress.scanCounting;
  return {
    active,
    filesFound: progress.scanTotal,
    counting: progress.scanCounting,
    hashed: completedOf(progress, 'hash_asset'),
    thumbnailsReady: progress.browseReady,
    thumbnailsTotal: progress.browseTotal,
    failed: progress.failed + progress.scanFailed,
    remaining: progress.remaining,
    minutesLeft: active ? minutesLeft : null,
    bottleneck: active && progress.bottleneck ? progress.bottleneck.label : null,
  };
}

// What the pipeline has done so far, to notice new photos between two polls.
export function progressStamp(view: ProgressView): string {
  return `${view.filesFound}/${view.hashed}/${view.thumbnailsReady}/${view.thumbnailsTotal}`;
}

// About once a second while work runs, every ten seconds when idle.
export function pollInterval(active: boolean): number {
  return active ? 1000 : 10000;
}

export function activeJobs(jobs: readonly JobSummary[]): boolean {
  return jobs.some((j) => j.state === 'running' || j.state === 'queued');
}

export function groupJobs(jobs: readonly JobSummary[]): { running: JobSummary[]; queued: JobSummary[]; paused: JobSummary[]; failed: JobSummary[] } {
  const groups = { running: [] as JobSummary[], queued: [] as JobSummary[], paused: [] as JobSummary[], failed: [] as JobSummary[] };
  for (const job of jobs) {
    if (job.state === 'running') groups.running.push(job);
    else if (job.state === 'queued') groups.queued.push(job);
    else if (job.state === 'paused' || job.pauseRequested) groups.paused.push(job);
    else if (job.state === 'failed') groups.failed.push(job);
  }
  return groups;
}
