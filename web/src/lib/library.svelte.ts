// The library's state for the screens: the current view and its month
// segments, the selection, review changes with undo, and the messages shown.
import { errorMessage } from './errors';
import type { AssetSummary, StackSummary, TimelineBucket } from './records';
import { StackIndex } from './stackIndex';
import { CommandError, type Transport } from './transport';
import {
  applyPage,
  applyListPage,
  nextPageArgs,
  segmentsFromBuckets,
  unboundedSegment,
  segmentsToEvict,
  forget,
  PAGE_LIMIT,
  type PageScope,
  type Segment,
} from './timeline';
import { clickSelect, emptySelection, orderedSelection, selectAll, type ClickModifiers, type SelectionState } from './selection';
import { applyChange, countInBatches, moveOriginalsToTrash, restoreFromTrash, UndoStack, type ReviewChange } from './batch';
import { t } from './messages';
import { ThumbnailLoader } from './thumbs';
import { fetchListPage, type AssetList } from './lists';

export type View = 'timeline' | 'favorites' | 'rated' | 'picks' | 'rejects' | 'archive' | 'trash' | 'problems';
export const VIEWS: View[] = ['timeline', 'favorites', 'rated', 'picks', 'rejects', 'archive', 'trash', 'problems'];
const BUCKET_VIEWS = new Set<View>(['timeline', 'favorites', 'rated', 'picks', 'rejects', 'archive', 'trash']);

export type SortField = 'captured' | 'created' | 'name' | 'rating' | 'size';
export type KindFilter = 'any' | 'image' | 'video';

export interface Notice {
  id: number;
  tone: 'info' | 'error';
  text: string;
}

export function describeChange(change: ReviewChange): string {
  switch (change.kind) {
    case 'rating':
      return t('change.rating', { value: change.value });
    case 'pick':
      return t('change.pick', { value: t(`pick.${change.value}`) });
    case 'label':
      return t('change.label', { value: change.value ? t(`label.${change.value}` as 'label.red') : t('label.none') });
    case 'favorite':
      return change.value ? t('change.favorite') : t('change.unfavorite');
    case 'archive':
      return change.value ? t('change.archive') : t('change.unarchive');
    case 'trash':
      return t('change.trash');
  }
}

// What a change does to one asset as held by the interface.
export function applyLocally(asset: AssetSummary, change: ReviewChange): void {
  switch (change.kind) {
    case 'rating':
      asset.rating = change.value;
      break;
    case 'pick':
      asset.pickState = change.value;
      break;
    case 'label':
      asset.colorLabel = change.value;
      break;
    case 'favorite':
      asset.isFavorite = change.value;
      break;
    case 'archive':
      asset.isArchived = change.value;
      break;
    case 'trash':
      asset.isTrashed = true;
      break;
  }
}

export class Library {
  view = $state<View>('timeline');
  sortField = $state<SortField>('captured');
  sortDirection = $state<'asc' | 'desc'>('desc');
  kind = $state<KindFilter>('any');
  // An album, tag, smart album, collection, stack or group shown in place of a view.
  list = $state.raw<AssetList | null>(null);
  segments = $state.raw<Segment[]>([]);
  version = $state(0);
  loadingBuckets = $state(false);
  bucketError = $state<string | null>(null);
  selection = $state.raw<SelectionState>(emptySelection());
  focus = $state<string | null>(null);
  batchProgress = $state<{ done: number; total: number } | null>(null);
  notices = $state<Notice[]>([]);
  readonly undo = new UndoStack();
  readonly thumbs: ThumbnailLoader;
  private noticeId = 0;
  private generation = 0;
  order: AssetSummary[] = [];
  // Stack membership for the timeline, where a stack shows as its primary.
  stacks = $state.raw<StackIndex>(new StackIndex());

  constructor(readonly transport: Transport) {
    this.thumbs = new ThumbnailLoader(transport);
  }

  get scope(): PageScope {
    const scope: PageScope = { collection: this.view, sort: { field: this.sortField, direction: this.sortDirection } };
    if (this.kind !== 'any') scope.predicates = [{ kind: 'media_kind', value: this.kind }];
    return scope;
  }

  // Month segments apply when the order is by date taken; other orders are one list.
  get bySegments(): boolean {
    return this.list === null && BUCKET_VIEWS.has(this.view) && this.sortField === 'captured';
  }

  // Stacks collapse in the main timeline only: in a filtered view or a list a
  // member may be shown while its primary is not.
  get collapsesStacks(): boolean {
    return this.list === null && this.view === 'timeline';
  }

  async loadStacks(): Promise<void> {
    try {
      const fresh = new StackIndex((await this.transport.invoke<StackSummary[]>('stacks')) ?? []);
      fresh.keepOpenFrom(this.stacks);
      this.stacks = fresh;
      this.touch();
    } catch {
      // Without the list every photo is shown on its own.
    }
  }

  // Opens or closes the stack of an asset in place; focus leaves a member that closes.
  toggleStack(assetId: string): boolean {
    if (!this.collapsesStacks || !this.stacks.toggle(assetId)) return false;
    const mark = this.stacks.markOf(assetId)!;
    if (!this.stacks.isOpen(mark.stackId) && this.focus && this.stacks.markOf(this.focus)?.stackId === mark.stackId) {
      this.focus = mark.primaryAssetId;
    }
    this.touch();
    return true;
  }

  total(): number | null {
    let sum = 0;
    for (const s of this.segments) {
      if (s.count === null) return null;
      sum += s.count;
    }
    return sum;
  }

  notify(text: string, tone: Notice['tone'] = 'info'): void {
    const id = ++this.noticeId;
    this.notices = [...this.notices, { id, tone, text }];
    setTimeout(() => this.dismiss(id), tone === 'error' ? 12000 : 5000);
  }

  dismiss(id: number): void {
    this.notices = this.notices.filter((n) => n.id !== id);
  }

  fail(error: unknown): void {
    this.notify(errorMessage(error), 'error');
  }

  touch(): void {
    this.version++;
  }

  async reload(): Promise<void> {
    const generation = ++this.generation;
    this.selection = emptySelection();
    this.bucketError = null;
    if (this.collapsesStacks) void this.loadStacks();
    if (!this.bySegments) {
      this.segments = [unboundedSegment()];
      this.touch();
      return;
    }
    this.loadingBuckets = true;
    try {
      const buckets = await this.transport.invoke<TimelineBucket[]>('timeline_buckets', {
        collection: this.view,
        granularity: 'month',
      });
      if (generation !== this.generation) return;
      let segments = segmentsFromBuckets(buckets ?? []);
      if (this.sortDirection === 'asc') segments = segments.reverse();
      this.segments = segments;
    } catch (error) {
      if (generation !== this.generation) return;
      // Without month counts the view is still one keyset list.
      this.bucketError = errorMessage(error);
      this.segments = [unboundedSegment()];
    } finally {
      if (generation === this.generation) this.loadingBuckets = false;
      this.touch();
    }
  }

  async loadSegment(index: number): Promise<void> {
    const segment = this.segments[index];
    if (!segment || segment.loading || segment.done) return;
    const generation = this.generation;
    segment.loading = true;
    segment.error = null;
    try {
      if (this.list) {
        const page = await fetchListPage(this.transport, this.list, segment.after, PAGE_LIMIT);
        if (generation !== this.generation) return;
        applyListPage(segment, page.assets, page.next);
        return;
      }
      const page = await this.transport.invoke<AssetSummary[]>('gallery_page', { request: nextPageArgs(segment, this.scope, PAGE_LIMIT) });
      if (generation !== this.generation) return;
      applyPage(segment, page ?? [], PAGE_LIMIT);
    } catch (error) {
      if (generation !== this.generation) return;
      segment.error = errorMessage(error);
    } finally {
      segment.loading = false;
      if (generation === this.generation) this.touch();
    }
  }

  // Keeps memory bounded on a long scroll: months far from the view forget their photos.
  evictFar(centre: number, budget = 15000): void {
    const far = segmentsToEvict(this.segments, centre, budget);
    if (far.length === 0) return;
    for (const i of far) forget(this.segments[i]);
    this.touch();
  }

  retrySegment(index: number): void {
    const segment = this.segments[index];
    if (!segment) return;
    segment.error = null;
    void this.loadSegment(index);
  }

  // New assets arrived (an import runs): refetch the counts and keep what is loaded.
  async refreshCounts(): Promise<void> {
    if (!this.bySegments) {
      const only = this.segments[0];
      if (only && only.done) {
        only.done = false;
        this.touch();
      }
      return;
    }
    try {
      const buckets = await this.transport.invoke<TimelineBucket[]>('timeline_buckets', { collection: this.view, granularity: 'month' });
      const held = new Map(this.segments.map((s) => [s.key, s]));
      let next = segmentsFromBuckets(buckets ?? []).map((fresh) => {
        const old = held.get(fresh.key);
        if (!old) return fresh;
        if (fresh.count !== null && fresh.count > old.assets.length) {
          // New photos may sort before the keyset cursor (a newer capture
          // time): the month is read again from its start, not continued.
          if (!old.loading) forget(old);
          old.count = fresh.count;
          old.done = false;
        }
        return old;
      });
      if (this.sortDirection === 'asc') next = next.reverse();
      this.segments = next;
      this.touch();
    } catch {
      // the next poll tries again
    }
  }

  select(id: string, mods: ClickModifiers = {}): void {
    this.selection = clickSelect(this.selection, this.order.map((a) => a.identity.asset_id), id, mods);
    this.focus = id;
  }

  selectAll(): void {
    this.selection = selectAll(this.order.map((a) => a.identity.asset_id));
  }

  clearSelection(): void {
    this.selection = emptySelection();
  }

  // The assets a key applies to: the selection, else the focused asset.
  targets(): string[] {
    const ordered = orderedSelection(this.selection, this.order.map((a) => a.identity.asset_id));
    if (ordered.length > 0) return ordered;
    return this.focus ? [this.focus] : [];
  }

  findAsset(id: string): AssetSummary | undefined {
    return this.order.find((a) => a.identity.asset_id === id);
  }

  // Review steps run one after the other in the order their keys were pressed.
  private pending: Promise<void> = Promise.resolve();
  private serial(step: () => Promise<void>): Promise<void> {
    this.pending = this.pending.then(step, step);
    return this.pending;
  }

  apply(change: ReviewChange, ids: string[] = this.targets()): Promise<void> {
    return this.serial(() => this.applyNow(change, ids));
  }

  private async applyNow(change: ReviewChange, ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    this.batchProgress = { done: 0, total: ids.length };
    const outcome = await applyChange(this.transport, change, ids, (done, total) => (this.batchProgress = { done, total }));
    this.batchProgress = null;
    const applied = new Set(ids.slice(0, outcome.done));
    for (const asset of this.order) if (applied.has(asset.identity.asset_id)) applyLocally(asset, change);
    this.undo.push({ change, operationIds: outcome.operationIds, count: outcome.done });
    if (change.kind === 'trash' && applied.size > 0 && this.view !== 'trash') this.removeLocally(applied);
    this.touch();
    if (outcome.error) {
      this.notify(outcome.done > 0 ? t('batch.partial', { done: outcome.done, total: ids.length, message: outcome.error.message }) : outcome.error.message, 'error');
    } else {
      this.notify(t('batch.applied', { what: describeChange(change), changed: outcome.changed, count: ids.length }));
    }
  }

  // A change that toggles: favourite when any target is not one yet.
  toggleFavorite(ids: string[] = this.targets()): Promise<void> {
    const anyOff = ids.some((id) => !this.findAsset(id)?.isFavorite);
    return this.apply({ kind: 'favorite', value: anyOff }, ids);
  }

  toggleLabel(label: string, ids: string[] = this.targets()): Promise<void> {
    const all = ids.length > 0 && ids.every((id) => this.findAsset(id)?.colorLabel === label);
    return this.apply({ kind: 'label', value: all ? '' : label }, ids);
  }

  restore(ids: string[] = this.targets()): Promise<void> {
    return this.serial(() => this.restoreNow(ids));
  }

  private async restoreNow(ids: string[]): Promise<void> {
    if (ids.length === 0) return;
    this.batchProgress = { done: 0, total: ids.length };
    const result = await restoreFromTrash(this.transport, ids, (done, total) => (this.batchProgress = { done, total }));
    this.batchProgress = null;
    if (result.error) this.notify(result.error.message, 'error');
    else this.notify(t('batch.restored', { count: result.restored }));
    if (this.view === 'trash' && result.restored > 0) this.removeLocally(new Set(ids));
    this.touch();
  }

  // Moves the targets' original files into their sources' recoverable trash
  // (the assets go to the trash with them; restoring brings the files back).
  moveFilesToTrash(ids: string[] = this.targets()): Promise<void> {
    return this.serial(async () => {
      if (ids.length === 0) return;
      let roots: string[];
      try {
        roots = ((await this.transport.invoke<{ rootPath: string }[]>('library_sources')) ?? []).map((s) => s.rootPath);
      } catch (error) {
        this.fail(error);
        return;
      }
      const assets = ids.map((assetId) => ({ assetId, sourcePath: this.findAsset(assetId)?.sourcePath ?? null }));
      this.batchProgress = { done: 0, total: ids.length };
      const result = await moveOriginalsToTrash(this.transport, assets, roots, (done, total) => (this.batchProgress = { done, total }));
      this.batchProgress = null;
      if (result.moved.length > 0) this.notify(t('batch.filesTrashed', { count: result.moved.length }));
      if (result.skipped > 0) this.notify(t('batch.filesSkipped', { count: result.skipped }), 'error');
      if (result.error) this.notify(result.error.message, 'error');
      if (result.moved.length > 0 && this.view !== 'trash') this.removeLocally(new Set(result.moved));
      this.touch();
    });
  }

  // Adds the targets to, or takes them out of, an album, tag or collection;
  // resolves with how many the command changed, or null when it refused
  // (its text is shown).
  membership(command: string, args: Record<string, unknown>, ids: string[] = this.targets()): Promise<number | null> {
    let answer: number | null = null;
    return this.serial(async () => {
      if (ids.length === 0) return;
      this.batchProgress = { done: 0, total: ids.length };
      const result = await countInBatches(this.transport, command, args, ids, (done, total) => (this.batchProgress = { done, total }));
      this.batchProgress = null;
      if (result.error) this.notify(result.done > 0 ? t('batch.partial', { done: result.done, total: ids.length, message: result.error.message }) : result.error.message, 'error');
      answer = result.error && result.done === 0 ? null : result.count;
    }).then(() => answer);
  }

  undoLast(): Promise<void> {
    return this.serial(() => this.undoNow());
  }

  private async undoNow(): Promise<void> {
    const result = await this.undo.undo(this.transport);
    if (!result) {
      this.notify(t('batch.nothingToUndo'));
      return;
    }
    if (result.error) {
      this.notify(result.error.message, 'error');
      return;
    }
    let text = t('batch.undone', { what: describeChange(result.entry.change), count: result.restored });
    if (result.conflicted > 0) text += ' ' + t('batch.undoConflicts', { count: result.conflicted });
    this.notify(text);
    // The previous values live in the catalog: read the view again.
    await this.reload();
  }

  removeLocally(ids: Set<string>): void {
    for (const segment of this.segments) {
      const before = segment.assets.length;
      segment.assets = segment.assets.filter((a) => !ids.has(a.identity.asset_id));
      if (segment.count !== null) segment.count = Math.max(segment.assets.length, segment.count - (before - segment.assets.length));
    }
    this.selection = emptySelection();
  }
}

// Swaps an asset with its neighbour in the list as shown (an album or a
// collection reordered by the user); false at either end.
export function moveInList(lib: Library, id: string, step: -1 | 1): boolean {
  for (const segment of lib.segments) {
    const i = segment.assets.findIndex((a) => a.identity.asset_id === id);
    if (i < 0) continue;
    const j = i + step;
    if (j < 0 || j >= segment.assets.length) return false;
    const assets = [...segment.assets];
    [assets[i], assets[j]] = [assets[j], assets[i]];
    segment.assets = assets;
    lib.touch();
    return true;
  }
  return false;
}
