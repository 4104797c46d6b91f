import { describe, expect, it } from 'vitest';
import {
  applyPage,
  layoutTimeline,
  nextPageArgs,
  segmentAtFraction,
  segmentForMonth,
  segmentsFromBuckets,
  segmentsToLoad,
  stickyHeaders,
  unboundedSegment,
  visibleBlocks,
  segmentsToEvict,
  forget,
  MONTH_HEADER,
} from '../../src/lib/timeline';
import type { TimelineBucket } from '../../src/lib/records';
import { asset } from './fixtures';

const layoutOptions = { width: 1000, targetHeight: 200, gap: 4, monthLabel: (k: string) => `M ${k}`, dayLabel: (k: string) => `D ${k}`, showDays: true };

function bucket(month: string, count: number): TimelineBucket {
  const [y, m] = month.split('-').map(Number);
  const end = m === 12 ? `${y + 1}-01` : `${y}-${String(m + 1).padStart(2, '0')}`;
  return { startAt: `${month}-01T00:00:00Z`, endAt: `${end}-01T00:00:00Z`, assetCount: count, zevirCount: count, videoCount: 0 };
}

// Ten years of months, newest first, as the bucket command answers.
function decade(perMonth = 800): TimelineBucket[] {
  const out: TimelineBucket[] = [];
  for (let y = 2025; y >= 2016; y--) for (let m = 12; m >= 1; m--) out.push(bucket(`${y}-${String(m).padStart(2, '0')}`, perMonth));
  return out;
}

describe('keyset pages', () => {
  it('asks for the month bounds, the sort and the cursor of the last page', () => {
    const [segment] = segmentsFromBuckets([bucket('2024-05', 3)]);
    const scope = { collection: 'favorites', sort: { field: 'captured', direction: 'desc' } };
    expect(nextPageArgs(segment, scope, 2)).toEqual({
      collection: 'favorites', sort: scope.sort, limit: 2, startAt: '2024-05-01T00:00:00Z', endAt: '2024-06-01T00:00:00Z',
    });
    const page = [asset('2024-05-30T10:00:00Z'), asset('2024-05-29T10:00:00Z')];
    applyPage(segment, page, 2);
    expect(segment.done).toBe(false);
    expect(nextPageArgs(segment, scope, 2).after).toBe(page[1].identity.asset_id);
    applyPage(segment, [asset('2024-05-01T10:00:00Z')], 2);
    expect(segment.done).toBe(true);
    expect(segment.assets).toHaveLength(3);
  });

  it('does not repeat an asset a later page gives again, and a short page ends the list', () => {
    const segment = unboundedSegment();
    const a = asset('2024-01-02T00:00:00Z');
    const b = asset('2024-01-01T00:00:00Z');
    applyPage(segment, [a, b], 2);
    applyPage(segment, [b], 2);
    expect(segment.assets.map((x) => x.identity.asset_id)).toEqual([a.identity.asset_id, b.identity.asset_id]);
    expect(segment.done).toBe(true);
    applyPage(segment, [], 2);
    expect(segment.after).toBe(b.identity.asset_id);
  });

  it('carries kind filters as predicates and leaves unbounded lists without dates', () => {
    const args = nextPageArgs(unboundedSegment(), { collection: 'problems', sort: { field: 'name', direction: 'asc' }, predicates: [{ kind: 'media_kind', value: 'video' }] });
    expect(args).toEqual({ collection: 'problems', sort: { field: 'name', direction: 'asc' }, limit: 240, predicates: [{ kind: 'media_kind', value: 'video' }] });
  });

  it('drops empty buckets', () => {
    expect(segmentsFromBuckets([bucket('2024-05', 0), bucket('2024-04', 2)]).map((s) => s.key)).toEqual(['2024-04']);
  });
});

describe('layout', () => {
  it('puts a month header, then day headers and justified rows, then a placeholder for what is not loaded', () => {
    const [segment] = segmentsFromBuckets([bucket('2024-05', 500)]);
    applyPage(segment, [asset('2024-05-30T10:00:00Z'), asset('2024-05-30T09:00:00Z'), asset('2024-05-29T10:00:00Z')], 240);
    segment.done = false; // more to come
    segment.count = 500;
    const layout = layoutTimeline([segment], layoutOptions);
    expect(layout.blocks.map((b) => b.kind)).toEqual(['month', 'day', 'row', 'day', 'row', 'placeholder']);
    expect(layout.blocks.filter((b) => b.kind === 'day').map((b) => (b as { label: string }).label)).toEqual(['D 2024-05-30', 'D 2024-05-29']);
    expect(layout.order).toHaveLength(3);
    // blocks follow each other without overlap
    for (let i = 1; i < layout.blocks.length; i++) expect(layout.blocks[i].top).toBeGreaterThanOrEqual(layout.blocks[i - 1].top + layout.blocks[i - 1].height);
  });

  it('gives a 100k library a height from the counts alone and keeps the view to a few blocks', () => {
    const segments = segmentsFromBuckets(decade(834));
    const layout = layoutTimeline(segments, layoutOptions);
    expect(layout.blocks).toHaveLength(240); // a header and a placeholder per month
    expect(layout.height).toBeGreaterThan(100 * 1000);
    const shown = visibleBlocks(layout, layout.height / 2, 900);
    expect(shown.length).toBeLessThanOrEqual(6);
    expect(segmentsToLoad(layout, segments, layout.height / 2, 900).length).toBeGreaterThan(0);
    expect(segmentsToLoad(layout, segments, layout.height / 2, 900).length).toBeLessThanOrEqual(3);
  });

  it('a page arriving in one month lays out that month alone; the others are reused and move down', () => {
    const segments = segmentsFromBuckets([bucket('2024-05', 300), bucket('2024-04', 300)]);
    applyPage(segments[1], [asset('2024-04-10T10:00:00Z')], 240);
    const before = layoutTimeline(segments, layoutOptions);
    applyPage(segments[0], Array.from({ length: 240 }, (_, i) => asset(`2024-05-${String(28 - (i % 27)).padStart(2, '0')}T10:00:00Z`)), 240);
    const after = layoutTimeline(segments, layoutOptions);
    expect(after.parts[1]).toBe(before.parts[1]);
    expect(after.parts[0]).not.toBe(before.parts[0]);
    expect(after.segmentTops[1]).toBe(after.parts[0].height);
    const april = visibleBlocks(after, after.segmentTops[1], 400).find((b) => b.kind === 'row');
    expect(april?.kind === 'row' && april.items[0].order).toBe(240); // orders continue across months
    expect(after.order[240].identity.asset_id).toBe(segments[1].assets[0].identity.asset_id);
  });

  it('the sticky header names the month and day above the scroll position', () => {
    const segments = segmentsFromBuckets([bucket('2024-05', 2), bucket('2024-04', 1)]);
    applyPage(segments[0], [asset('2024-05-30T10:00:00Z'), asset('2024-05-02T10:00:00Z')], 240);
    applyPage(segments[1], [asset('2024-04-10T10:00:00Z')], 240);
    const layout = layoutTimeline(segments, layoutOptions);
    const april = layout.segmentTops[1];
    expect(stickyHeaders(layout, april + MONTH_HEADER + 40)).toEqual({ month: 'M 2024-04', day: 'D 2024-04-10' });
    expect(stickyHeaders(layout, april - 10).month).toBe('M 2024-05');
  });
});

describe('memory on a long scroll', () => {
  it('forgets the months farthest from the view first and keeps the view\'s neighbours', () => {
    const segments = segmentsFromBuckets(decade(100)).slice(0, 10);
    segments.forEach((s) => applyPage(s, Array.from({ length: 100 }, () => asset(`${s.key}-10T10:00:00Z`)), 240));
    expect(segmentsToEvict(segments, 5, 1000)).toEqual([]);
    expect(segmentsToEvict(segments, 5, 750)).toEqual([0, 1, 9]); // distances 5, 4, 4
    expect(segmentsToEvict(segments, 0, 0)).toEqual([9, 8, 7, 6, 5, 4, 3]);
    forget(segments[9]);
    expect(segments[9]).toMatchObject({ assets: [], after: null, done: false, count: 100 });
    expect(layoutTimeline(segments, layoutOptions).parts[9].blocks.map((b) => b.kind)).toEqual(['month', 'placeholder']);
  });
});

describe('scrubber', () => {
  const segments = segmentsFromBuckets(decade());
  const layout = layoutTimeline(segments, layoutOptions);

  it.each([
    [0, '2025-12'],
    [1, '2016-01'],
    [0.5, '2020-12'],
    [-3, '2025-12'],
    [7, '2016-01'],
  ])('fraction %f lands on %s', (fraction, month) => {
    expect(segments[segmentAtFraction(layout, fraction)].key).toBe(month);
  });

  it('a month five years back is found without loading anything before it', () => {
    const index = segmentForMonth(segments, '2020-12');
    expect(segments[index].key).toBe('2020-12');
    expect(segments.slice(0, index).every((s) => s.assets.length === 0)).toBe(true);
    const top = layout.segmentTops[index];
    expect(segmentsToLoad(layout, segments, top, 900)).toContain(index);
    expect(segmentsToLoad(layout, segments, top, 900).every((i) => Math.abs(i - index) <= 2)).toBe(true);
  });

  it('a month without photos maps to the next older month that has some', () => {
    const sparse = segmentsFromBuckets([bucket('2024-05', 1), bucket('2021-02', 1)]);
    expect(sparse[segmentForMonth(sparse, '2023-01')].key).toBe('2021-02');
    expect(sparse[segmentForMonth(sparse, '2030-01')].key).toBe('2024-05');
    expect(sparse[segmentForMonth(sparse, '1990-01')].key).toBe('2021-02');
  });
});
