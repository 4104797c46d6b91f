// Stacks in the timeline: a stack shows as its primary photo with a count,
// and opens in place to show its members where they fall in the grid. The
// membership comes from one `stacks` answer for the whole library, so laying
// out a month needs no request per photo.
import type { AssetSummary, StackSummary } from './records';

export interface StackMark {
  stackId: string;
  primaryAssetId: string;
  count: number;
}

let stamps = 0;

export class StackIndex {
  private readonly byAsset = new Map<string, StackMark>();
  private readonly open = new Set<string>();
  // Unique to this index and what it hides, so cached layouts are redone when either changes.
  stamp = ++stamps;

  constructor(stacks: readonly StackSummary[] = []) {
    for (const stack of stacks) {
      const mark = { stackId: stack.stackId, primaryAssetId: stack.primaryAssetId, count: stack.assetCount };
      for (const id of stack.assetIds) this.byAsset.set(id, mark);
      this.byAsset.set(stack.primaryAssetId, mark);
    }
  }

  markOf(assetId: string): StackMark | undefined {
    return this.byAsset.get(assetId);
  }

  isOpen(stackId: string): boolean {
    return this.open.has(stackId);
  }

  // A member other than the primary of a stack that is closed.
  hides(asset: AssetSummary): boolean {
    const mark = this.byAsset.get(asset.identity.asset_id);
    return mark !== undefined && mark.primaryAssetId !== asset.identity.asset_id && !this.open.has(mark.stackId);
  }

  // Opens or closes the stack the asset belongs to; false when it is in none.
  toggle(assetId: string): boolean {
    const mark = this.byAsset.get(assetId);
    if (!mark) return false;
    if (!this.open.delete(mark.stackId)) this.open.add(mark.stackId);
    this.stamp = ++stamps;
    return true;
  }

  // Stacks opened before a reload stay open when they still exist.
  keepOpenFrom(previous: StackIndex): void {
    const known = new Set([...this.byAsset.values()].map((m) => m.stackId));
    for (const id of previous.open) if (known.has(id)) this.open.add(id);
  }
}
