import { describe, expect, it } from 'vitest';
import { groupJobs, pollInterval, progressStamp, progressView } from '../../src/lib/progress';
import type { JobSummary, LibraryPipelineProgress, PipelineJobTiming } from '../../src/lib/records';

function timing(kind: string, completed: number, estimate: number | null): PipelineJobTiming {
  return {
    kind, label: kind, stage: 'ingest', completed, queued: 0, running: 0, paused: 0, failed: 0, completedLastMinute: 0,
    completedLastFiveMinutes: 0, averageQueueWaitSeconds: 0, averageRunSeconds: 0, averageEndToEndSeconds: 0,
    oldestQueuedSeconds: 0, oldestRunningSeconds: 0, throughputPerMinute: 0, estimatedRemainingMinutes: estimate,
  };
}

function progress(extra: Partial<LibraryPipelineProgress>): LibraryPipelineProgress {
  const zero = {
    stages: [], jobTimings: [], bottleneck: null, remaining: 0, failed: 0, scanTotal: 0, scanCompleted: 0, scanPending: 0,
    scanFailed: 0, scanCounting: false, browseTotal: 0, browseReady: 0, browsePending: 0, browseFailed: 0, pipelineTotal: 0,
    pipelineCompleted: 0, pipelinePending: 0, pipelineFailed: 0, analysisTotal: 0, analysisCompleted: 0, analysisPending: 0,
    analysisFailed: 0, videoTotal: 0, videoCompleted: 0, videoPending: 0, videoFailed: 0,
  };
  return { ...zero, ...extra };
}

describe('import progress', () => {
  it('shows files found, read, thumbnails and failures, with the bottleneck\'s estimate', () => {
    const view = progressView(progress({
      remaining: 40, failed: 2, scanTotal: 120, scanFailed: 1, browseTotal: 100, browseReady: 60,
      jobTimings: [timing('hash_asset', 90, 3), timing('generate_thumbnail', 60, 7)],
      bottleneck: { kind: 'generate_thumbnail', label: 'Grid thumbnail', reason: 'r', queueDepth: 40, throughputPerMinute: 6, oldestQueuedSeconds: 1, oldestRunningSeconds: 1, estimatedRemainingMinutes: 7 },
    }));
    expect(view).toEqual({
      active: true, filesFound: 120, counting: false, hashed: 90, thumbnailsReady: 60, thumbnailsTotal: 100, failed: 3,
      remaining: 40, minutesLeft: 7, bottleneck: 'Grid thumbnail',
    });
  });

  it.each([
    [{ remaining: 5, jobTimings: [timing('a', 0, 2), timing('b', 0, 9), timing('c', 0, null)] }, true, 9], // slowest kind without a bottleneck
    [{ remaining: 5 }, true, null], // no estimate yet
    [{ scanCounting: true }, true, null], // still counting files
    [{ remaining: 0, jobTimings: [timing('a', 10, 4)] }, false, null], // done: no estimate shown
  ] as [Partial<LibraryPipelineProgress>, boolean, number | null][])('%j: active %s, minutes left %s', (extra, active, minutes) => {
    const view = progressView(progress(extra));
    expect(view.active).toBe(active);
    expect(view.minutesLeft).toBe(minutes);
  });

  it('an import that ran entirely between two idle polls still changes what was done', () => {
    const before = progressStamp(progressView(progress({})));
    const after = progressStamp(progressView(progress({ scanTotal: 5, browseTotal: 5, browseReady: 5, jobTimings: [timing('hash_asset', 5, null)] })));
    expect(progressView(progress({ scanTotal: 5, browseTotal: 5, browseReady: 5 })).active).toBe(false);
    expect(after).not.toBe(before);
    expect(progressStamp(progressView(progress({})))).toBe(before);
  });

  it('polls about once a second while work runs and slower when idle', () => {
    expect(pollInterval(true)).toBe(1000);
    expect(pollInterval(false)).toBeGreaterThan(1000);
  });
});

describe('job groups', () => {
  const job = (jobId: string, state: string, pauseRequested = false): JobSummary => ({
    jobId, kind: 'hash_asset', state, progressCompleted: 0, progressTotal: null, progressDetail: null, lastError: null,
    attemptCount: 1, createdAt: '', updatedAt: '', pauseRequested,
  });
  it('sorts jobs into running, queued, paused and failed', () => {
    const groups = groupJobs([job('1', 'running'), job('2', 'queued'), job('3', 'paused'), job('4', 'failed'), job('5', 'running', true), job('6', 'canceled')]);
    expect(Object.fromEntries(Object.entries(groups).map(([k, v]) => [k, v.map((j) => j.jobId)]))).toEqual({
      running: ['1', '5'], queued: ['2'], paused: ['3'], failed: ['4'],
    });
  });
});
