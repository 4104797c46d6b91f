import { describe, expect, it } from 'vitest';
import { applyPage, layoutTimeline, segmentsFromBuckets, type Block } from '../../src/lib/timeline';
import { StackIndex } from '../../src/lib/stackIndex';
import type { AssetSummary, StackSummary } from '../../src/lib/records';
import { asset } from './fixtures';

const options = { width: 1000, targetHeight: 200, gap: 4, monthLabel: (k: string) => k, dayLabel: (k: string) => k, showDays: true };

function withId(id: string, at: string): AssetSummary {
  const a = asset(at);
  a.identity.asset_id = id;
  return a;
}

function stack(stackId: string, primary: string, members: string[]): StackSummary {
  return { stackId, spaceId: 'space', primaryAssetId: primary, assetCount: members.length, assetIds: members };
}

function shownIds(blocks: readonly Block[]): string[] {
  return blocks.flatMap((b) => (b.kind === 'row' ? b.items.map((it) => it.asset.identity.asset_id) : []));
}

// One month of six photos; a burst b1..b3 stacked under b2 and a pair p1, p2
// whose second member lies in the month before.
function month() {
  const [may, april] = segmentsFromBuckets([
    { startAt: '2024-05-01T00:00:00Z', endAt: '2024-06-01T00:00:00Z', assetCount: 6, zevirCount: 6, videoCount: 0 },
    { startAt: '2024-04-01T00:00:00Z', endAt: '2024-05-01T00:00:00Z', assetCount: 1, zevirCount: 1, videoCount: 0 },
  ]);
  applyPage(may, ['a', 'b1', 'b2', 'b3', 'p1', 'c'].map((id, i) => withId(id, `2024-05-${String(20 - i).padStart(2, '0')}T10:00:00Z`)));
  applyPage(april, [withId('p2', '2024-04-03T10:00:00Z')]);
  return [may, april];
}

describe('stacks in the timeline', () => {
  const stacks = [stack('burst', 'b2', ['b1', 'b2', 'b3']), stack('pair', 'p1', ['p1', 'p2'])];

  it('shows a closed stack as its primary, wherever the other members fall', () => {
    const index = new StackIndex(stacks);
    const layout = layoutTimeline(month(), { ...options, hidden: index });
    expect(shownIds(layout.blocks)).toEqual(['a', 'b2', 'p1', 'c']);
    // The viewer and the selection walk the photos that are shown.
    expect(layout.order.map((a) => a.identity.asset_id)).toEqual(['a', 'b2', 'p1', 'c']);
    // A month left with no photo shown has no header either.
    expect(layout.parts[1].blocks).toEqual([]);
  });

  it('opens a stack in place and folds it again, from any of its members', () => {
    const index = new StackIndex(stacks);
    const segments = month();
    layoutTimeline(segments, { ...options, hidden: index });
    expect(index.toggle('b3')).toBe(true);
    expect(shownIds(layoutTimeline(segments, { ...options, hidden: index }).blocks)).toEqual(['a', 'b1', 'b2', 'b3', 'p1', 'c']);
    expect(index.toggle('b1')).toBe(true);
    expect(shownIds(layoutTimeline(segments, { ...options, hidden: index }).blocks)).toEqual(['a', 'b2', 'p1', 'c']);
    expect(index.toggle('a')).toBe(false);
  });

  it('lays out every photo without a stack list, and a fresh list redoes a cached month', () => {
    const segments = month();
    expect(shownIds(layoutTimeline(segments, options).blocks)).toEqual(['a', 'b1', 'b2', 'b3', 'p1', 'c', 'p2']);
    expect(shownIds(layoutTimeline(segments, { ...options, hidden: new StackIndex([]) }).blocks)).toHaveLength(7);
    // The same photos loaded, a stack made since: the month is laid out again.
    expect(shownIds(layoutTimeline(segments, { ...options, hidden: new StackIndex(stacks) }).blocks)).toEqual(['a', 'b2', 'p1', 'c']);
  });

  it('keeps open the stacks that still exist after a reload', () => {
    const before = new StackIndex(stacks);
    before.toggle('b1');
    before.toggle('p2');
    const after = new StackIndex([stack('burst', 'b3', ['b1', 'b2', 'b3'])]);
    after.keepOpenFrom(before);
    expect(after.isOpen('burst')).toBe(true);
    expect(after.isOpen('pair')).toBe(false);
    expect(after.hides(withId('b1', '2024-05-01T00:00:00Z'))).toBe(false);
    after.toggle('b1');
    // The new primary shows; the old one is now a member.
    expect(after.hides(withId('b2', '2024-05-01T00:00:00Z'))).toBe(true);
    expect(after.hides(withId('b3', '2024-05-01T00:00:00Z'))).toBe(false);
  });
});
