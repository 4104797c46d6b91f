// The timeline as month segments over keyset pages. Each month comes from the
// bucket counts first, so the whole library has a height (and the scrubber its
// marks) before any photo is loaded; a month's photos are fetched page by page
// only when it comes into view, so a jump to any month loads that month alone.
import type { AssetSummary, TimelineBucket } from './records';
import { displayAspect, estimateHeight, justifyRows, type JustifyOptions } from './justify';

export const PAGE_LIMIT = 240;
export const MONTH_HEADER = 44;
export const DAY_HEADER = 32;

export interface Segment {
  key: string; // "2024-05" for a month, "all" for an unbounded list
  startAt: string | null;
  endAt: string | null;
  count: number | null; // from the bucket; null when unknown
  assets: AssetSummary[];
  // The keyset cursor of the next page: an asset id, or a list's own cursor record.
  after: unknown;
  done: boolean;
  loading: boolean;
  error: string | null;
}

export interface PageScope {
  collection: string;
  sort: { field: string; direction: string };
  predicates?: unknown[];
}

export function segmentsFromBuckets(buckets: readonly TimelineBucket[]): Segment[] {
  return buckets
    .filter((b) => b.assetCount > 0)
    .map((b) => ({
      key: b.startAt.slice(0, 7),
      startAt: b.startAt,
      endAt: b.endAt,
      count: b.assetCount,
      assets: [],
      after: null,
      done: false,
      loading: false,
      error: null,
    }));
}

export function unboundedSegment(): Segment {
  return { key: 'all', startAt: null, endAt: null, count: null, assets: [], after: null, done: false, loading: false, error: null };
}

// The gallery page request of the segment's next page (the command takes it as `request`).
export function nextPageArgs(segment: Segment, scope: PageScope, limit = PAGE_LIMIT): Record<string, unknown> {
  const args: Record<string, unknown> = { collection: scope.collection, sort: scope.sort, limit };
  if (scope.predicates && scope.predicates.length > 0) args.predicates = scope.predicates;
  if (segment.startAt) args.startAt = segment.startAt;
  if (segment.endAt) args.endAt = segment.endAt;
  if (segment.after) args.after = segment.after;
  return args;
}

// Appends a page: assets already held are not repeated, the cursor moves to
// the page's last asset, and a short page ends the segment.
export function applyPage(segment: Segment, page: readonly AssetSummary[], limit = PAGE_LIMIT): void {
  const held = new Set(segment.assets.map((a) => a.identity.asset_id));
  for (const asset of page) {
    if (!held.has(asset.identity.asset_id)) {
      segment.assets.push(asset);
      held.add(asset.identity.asset_id);
    }
  }
  if (page.length > 0) segment.after = page[page.length - 1].identity.asset_id;
  segment.done = page.length < limit;
  if (segment.done && segment.count !== null) segment.count = segment.assets.length;
}

// A page of a list with its own cursor: null ends the list.
export function applyListPage(segment: Segment, page: readonly AssetSummary[], next: unknown): void {
  const held = new Set(segment.assets.map((a) => a.identity.asset_id));
  for (const asset of page) {
    if (!held.has(asset.identity.asset_id)) {
      segment.assets.push(asset);
      held.add(asset.identity.asset_id);
    }
  }
  segment.after = next;
  segment.done = next === null || next === undefined || page.length === 0;
}

export function assetTime(asset: AssetSummary): string | null {
  return asset.gallerySortAt ?? asset.metadata.captured_at;
}

// The calendar day of the display time (a capture's wall-clock time is carried as UTC).
export function dayKey(asset: AssetSummary): string {
  const at = assetTime(asset);
  return at ? at.slice(0, 10) : 'undated';
}

export function aspectOf(asset: AssetSummary): number {
  const m = asset.metadata;
  return displayAspect(m.pixel_width, m.pixel_height, m.orientation);
}

export type Block =
  | { kind: 'month'; top: number; height: number; segment: number; label: string }
  | { kind: 'day'; top: number; height: number; segment: number; label: string }
  | { kind: 'row'; top: number; height: number; segment: number; items: { asset: AssetSummary; order: number; x: number; width: number }[] }
  | { kind: 'placeholder'; top: number; height: number; segment: number };

// One segment laid out on its own, tops from the segment's start and orders
// from its first asset, so that a page arriving in one month lays out that
// month alone and the others are reused.
interface SegmentLayout {
  stamp: string;
  blocks: Block[];
  assets: AssetSummary[]; // the segment's loaded assets that are shown, in order
  height: number;
}

export interface TimelineLayout {
  parts: SegmentLayout[];
  segmentTops: number[];
  orderStarts: number[];
  height: number;
  order: AssetSummary[]; // every loaded asset in display order
  readonly blocks: Block[]; // all blocks with page tops (built when asked for)
}

export interface LayoutOptions extends JustifyOptions {
  monthLabel: (key: string) => string;
  dayLabel: (key: string) => string;
  showDays: boolean;
  // Assets left out of the grid (the members of a closed stack); `stamp`
  // changes whenever the answer of `hides` may.
  hidden?: { hides(asset: AssetSummary): boolean; stamp: number } | null;
}

const laidOut = new WeakMap<Segment, SegmentLayout>();

function layoutSegment(segment: Segment, options: LayoutOptions): SegmentLayout {
  const stamp = [options.width, options.targetHeight, options.gap, options.showDays, segment.assets.length, segment.done, segment.count, segment.assets[0]?.identity.asset_id, options.hidden?.stamp ?? -1].join('|');
  const cached = laidOut.get(segment);
  if (cached && cached.stamp === stamp) return cached;
  const blocks: Block[] = [];
  const { gap } = options;
  let top = 0;
  let order = 0;
  const hidden = options.hidden;
  const assets = hidden ? segment.assets.filter((a) => !hidden.hides(a)) : segment.assets;
  const empty = segment.done && assets.length === 0;
  if (segment.key !== 'all' && !empty) {
    blocks.push({ kind: 'month', top, height: MONTH_HEADER, segment: 0, label: options.monthLabel(segment.key) });
    top += MONTH_HEADER;
  }
  let i = 0;
  while (i < assets.length) {
    const day = dayKey(assets[i]);
    let j = i;
    while (j < assets.length && (!options.showDays || dayKey(assets[j]) === day)) j++;
    if (options.showDays) {
      blocks.push({ kind: 'day', top, height: DAY_HEADER, segment: 0, label: options.dayLabel(day) });
      top += DAY_HEADER;
    }
    const group = assets.slice(i, j);
    for (const row of justifyRows(group.map(aspectOf), options)) {
      blocks.push({
        kind: 'row',
        top,
        height: row.height,
        segment: 0,
        items: row.items.map((item) => ({ asset: group[item.index], order: order++, x: item.x, width: item.width })),
      });
      top += row.height + gap;
    }
    i = j;
  }
  const remaining = segment.done
    ? 0
    : segment.count === null
      ? segment.assets.length === 0 ? PAGE_LIMIT : PAGE_LIMIT / 2
      : Math.max(0, segment.count - segment.assets.length);
  if (remaining > 0) {
    const height = estimateHeight(remaining, options);
    blocks.push({ kind: 'placeholder', top, height, segment: 0 });
    top += height + gap;
  }
  const made = { stamp, blocks, assets, height: top };
  laidOut.set(segment, made);
  return made;
}

// A block of segment s placed on the page.
function placed(block: Block, s: number, top: number, orderStart: number): Block {
  if (block.kind === 'row') {
    return { ...block, top: block.top + top, segment: s, items: block.items.map((it) => ({ ...it, order: it.order + orderStart })) };
  }
  return { ...block, top: block.top + top, segment: s };
}

export function layoutTimeline(segments: readonly Segment[], options: LayoutOptions): TimelineLayout {
  const parts: SegmentLayout[] = [];
  const segmentTops: number[] = [];
  const orderStarts: number[] = [];
  const order: AssetSummary[] = [];
  let top = 0;
  for (const segment of segments) {
    const part = layoutSegment(segment, options);
    parts.push(part);
    segmentTops.push(top);
    orderStarts.push(order.length);
    // The display order within a segment is its rows' order, which is the page order.
    for (const asset of part.assets) order.push(asset);
    top += part.height;
  }
  let flat: Block[] | null = null;
  return {
    parts,
    segmentTops,
    orderStarts,
    height: top,
    order,
    get blocks() {
      flat ??= parts.flatMap((part, s) => part.blocks.map((b) => placed(b, s, segmentTops[s], orderStarts[s])));
      return flat;
    },
  };
}

// The first of the blocks whose bottom is below y (binary search over the tops).
function firstEndingAfter(blocks: readonly Block[], y: number): number {
  let lo = 0;
  let hi = blocks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const b = blocks[mid];
    if (b.top + b.height <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The segment that holds page height y.
export function segmentAt(layout: TimelineLayout, y: number): number {
  const tops = layout.segmentTops;
  if (tops.length === 0) return -1;
  let lo = 0;
  let hi = tops.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function visibleBlocks(layout: TimelineLayout, scrollTop: number, viewport: number, overscan = 600): Block[] {
  const out: Block[] = [];
  const from = Math.max(0, scrollTop - overscan);
  const end = scrollTop + viewport + overscan;
  for (let s = Math.max(0, segmentAt(layout, from)); s >= 0 && s < layout.parts.length && layout.segmentTops[s] < end; s++) {
    const top = layout.segmentTops[s];
    const blocks = layout.parts[s].blocks;
    for (let i = firstEndingAfter(blocks, from - top); i < blocks.length && blocks[i].top + top < end; i++) {
      out.push(placed(blocks[i], s, top, layout.orderStarts[s]));
    }
  }
  return out;
}

// The header that sticks at the top: the month of the segment at y, and the
// last day header at or above y within it.
export function stickyHeaders(layout: TimelineLayout, y: number): { month: string | null; day: string | null } {
  const s = segmentAt(layout, y);
  if (s < 0) return { month: null, day: null };
  const local = y - layout.segmentTops[s];
  let month: string | null = null;
  let day: string | null = null;
  for (const b of layout.parts[s].blocks) {
    if (b.top > local) break;
    if (b.kind === 'month') month = b.label;
    if (b.kind === 'day') day = b.label;
  }
  return { month, day };
}

// The scrubber: the segment at a fraction of the whole height, and back.
export function segmentAtFraction(layout: TimelineLayout, fraction: number): number {
  return segmentAt(layout, Math.min(1, Math.max(0, fraction)) * layout.height);
}

// The segment of a month ("2021-03"), or of the nearest month before it in
// the newest-first order when the library has none that month.
export function segmentForMonth(segments: readonly Segment[], month: string): number {
  for (let i = 0; i < segments.length; i++) {
    if (segments[i].key <= month) return i;
  }
  return segments.length - 1;
}

// Segments whose placeholder lies in the window: those still to be loaded.
export function segmentsToLoad(layout: TimelineLayout, segments: readonly Segment[], scrollTop: number, viewport: number): number[] {
  const wanted = new Set<number>();
  for (const b of visibleBlocks(layout, scrollTop, viewport, viewport)) {
    if (b.kind === 'placeholder') {
      const s = segments[b.segment];
      if (!s.loading && !s.done && !s.error) wanted.add(b.segment);
    }
  }
  return [...wanted];
}

// Months to forget, farthest from the view first, until at most `budget`
// photos stay loaded; the view's month and its neighbours are kept. A
// forgotten month keeps its count and is fetched again when it comes back.
export function segmentsToEvict(segments: readonly Segment[], centre: number, budget: number, keep = 2): number[] {
  let loaded = 0;
  for (const s of segments) loaded += s.assets.length;
  if (loaded <= budget) return [];
  const candidates = segments
    .map((s, i) => ({ i, distance: Math.abs(i - centre), size: s.assets.length }))
    .filter((c) => c.distance > keep && c.size > 0 && !segments[c.i].loading && segments[c.i].count !== null)
    .sort((a, b) => b.distance - a.distance);
  const out: number[] = [];
  for (const c of candidates) {
    if (loaded <= budget) break;
    out.push(c.i);
    loaded -= c.size;
  }
  return out;
}

export function forget(segment: Segment): void {
  segment.assets = [];
  segment.after = null;
  segment.done = false;
  segment.error = null;
}
