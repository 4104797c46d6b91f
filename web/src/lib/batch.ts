// Review changes over a selection: split into batches the back end accepts
// (at most 500 assets each), sent one after the other with progress, and
// remembered so that Ctrl+Z undoes the whole step.
import { CommandError, type Transport } from './transport';
import type { BatchOperationResult, BatchUndoResult } from './records';

export const BATCH_LIMIT = 500;

export function chunk<T>(items: readonly T[], size = BATCH_LIMIT): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

export type ReviewChange =
  | { kind: 'rating'; value: number }
  | { kind: 'pick'; value: 'picked' | 'rejected' | 'unflagged' }
  | { kind: 'label'; value: string }
  | { kind: 'favorite'; value: boolean }
  | { kind: 'archive'; value: boolean }
  | { kind: 'trash' };

export function batchCall(change: ReviewChange, assetIds: string[]): { command: string; args: Record<string, unknown> } {
  switch (change.kind) {
    case 'rating':
      return { command: 'apply_batch_review_state', args: { assetIds, rating: change.value } };
    case 'pick':
      return { command: 'apply_batch_review_state', args: { assetIds, pickState: change.value } };
    case 'label':
      return { command: 'apply_batch_color_label', args: { assetIds, colorLabel: change.value } };
    case 'favorite':
      return { command: 'apply_batch_asset_state', args: { assetIds, action: 'favorite', targetValue: change.value } };
    case 'archive':
      return { command: 'apply_batch_asset_state', args: { assetIds, action: 'archive', targetValue: change.value } };
    case 'trash':
      return { command: 'apply_batch_asset_state', args: { assetIds, action: 'trash', targetValue: true } };
  }
}

export interface BatchOutcome {
  change: ReviewChange;
  operationIds: string[];
  done: number; // assets sent in batches that succeeded
  changed: number;
  error: CommandError | null; // the first failure; later batches are not sent
}

export async function applyChange(
  transport: Transport,
  change: ReviewChange,
  assetIds: readonly string[],
  onProgress: (done: number, total: number) => void = () => {},
): Promise<BatchOutcome> {
  const outcome: BatchOutcome = { change, operationIds: [], done: 0, changed: 0, error: null };
  onProgress(0, assetIds.length);
  for (const part of chunk(assetIds)) {
    const { command, args } = batchCall(change, part);
    try {
      const result = await transport.invoke<BatchOperationResult>(command, args);
      if (result?.operationId) outcome.operationIds.push(result.operationId);
      outcome.changed += result?.changedCount ?? 0;
      outcome.done += part.length;
      onProgress(outcome.done, assetIds.length);
    } catch (error) {
      outcome.error = error instanceof CommandError ? error : new CommandError(command, String(error));
      break;
    }
  }
  return outcome;
}

// Sends one membership or restore command over a selection, at most 500
// assets a call, adding up the counts the calls answer; the first failure
// stops the rest.
export async function countInBatches(
  transport: Transport,
  command: string,
  args: Record<string, unknown>,
  assetIds: readonly string[],
  onProgress: (done: number, total: number) => void = () => {},
): Promise<{ count: number; done: number; error: CommandError | null }> {
  let count = 0;
  let done = 0;
  onProgress(0, assetIds.length);
  for (const part of chunk(assetIds)) {
    try {
      count += (await transport.invoke<number>(command, { ...args, assetIds: part })) ?? 0;
      done += part.length;
      onProgress(done, assetIds.length);
    } catch (error) {
      return { count, done, error: error instanceof CommandError ? error : new CommandError(command, String(error)) };
    }
  }
  return { count, done, error: null };
}

// Takes assets out of the trash; a restore is not an undoable batch. An
// asset whose original was moved into the recoverable trash gets its files
// back first (that also takes it out of the trash; the command answers null
// for an asset without such a move); the rest are restored in the catalog,
// at most 500 a call. The first failure stops the rest, with its text.
export async function restoreFromTrash(
  transport: Transport,
  assetIds: readonly string[],
  onProgress: (done: number, total: number) => void = () => {},
): Promise<{ restored: number; error: CommandError | null }> {
  const command = 'restore_recoverably_trashed_asset';
  let moved = 0;
  const inCatalog: string[] = [];
  onProgress(0, assetIds.length);
  for (const [i, assetId] of assetIds.entries()) {
    try {
      if (await transport.invoke<unknown>(command, { assetId })) moved++;
      else inCatalog.push(assetId);
    } catch (error) {
      return { restored: moved, error: error instanceof CommandError ? error : new CommandError(command, String(error)) };
    }
    onProgress(i + 1, assetIds.length);
  }
  const { count, error } = await countInBatches(transport, 'restore_assets', {}, inCatalog);
  return { restored: moved + count, error };
}

// The original's path inside its source, as the recoverable trash asks for
// it: an absolute path is taken relative to the longest source root holding
// it; a relative one is already that. Null when no source holds it.
export function sourceRelativePath(sourcePath: string | null | undefined, roots: readonly string[]): string | null {
  if (typeof sourcePath !== 'string' || sourcePath === '') return null;
  if (!sourcePath.startsWith('/') && !/^[A-Za-z]:[\\/]/.test(sourcePath)) return sourcePath;
  let best: string | null = null;
  for (const root of roots) {
    const base = root.replace(/[\\/]+$/, '');
    if (sourcePath.startsWith(base + '/') || sourcePath.startsWith(base + '\\')) {
      if (best === null || base.length > best.length) best = base;
    }
  }
  return best === null ? null : sourcePath.slice(best.length + 1);
}

// Moves the originals of assets into their sources' recoverable trash
// folders (which also puts the assets in the trash), at most 500 a call; a
// call either moves all of its assets or none. Assets without a known file
// are counted as skipped; the first failure stops the rest.
export async function moveOriginalsToTrash(
  transport: Transport,
  assets: readonly { assetId: string; sourcePath: string | null }[],
  roots: readonly string[],
  onProgress: (done: number, total: number) => void = () => {},
): Promise<{ moved: string[]; skipped: number; error: CommandError | null }> {
  const requests: { assetId: string; sourceRelativePath: string }[] = [];
  let skipped = 0;
  for (const a of assets) {
    const relative = sourceRelativePath(a.sourcePath, roots);
    if (relative === null) skipped++;
    else requests.push({ assetId: a.assetId, sourceRelativePath: relative });
  }
  const moved: string[] = [];
  onProgress(0, requests.length);
  for (const part of chunk(requests)) {
    try {
      await transport.invoke('recoverably_trash_assets', { assets: part });
      moved.push(...part.map((r) => r.assetId));
      onProgress(moved.length, requests.length);
    } catch (error) {
      return { moved, skipped, error: error instanceof CommandError ? error : new CommandError('recoverably_trash_assets', String(error)) };
    }
  }
  return { moved, skipped, error: null };
}

export interface UndoEntry {
  change: ReviewChange;
  operationIds: string[];
  count: number;
}

export class UndoStack {
  private entries: UndoEntry[] = [];
  constructor(private readonly limit = 50) {}

  push(entry: UndoEntry): void {
    if (entry.operationIds.length === 0) return;
    this.entries.push(entry);
    if (this.entries.length > this.limit) this.entries.shift();
  }

  get size(): number {
    return this.entries.length;
  }

  peek(): UndoEntry | null {
    return this.entries.length > 0 ? this.entries[this.entries.length - 1] : null;
  }

  // Undoes the newest step, its batches newest first. A step that fails part
  // way stays on the stack with the batches not yet undone.
  async undo(transport: Transport): Promise<{ entry: UndoEntry; restored: number; conflicted: number; error: CommandError | null } | null> {
    const entry = this.peek();
    if (!entry) return null;
    let restored = 0;
    let conflicted = 0;
    while (entry.operationIds.length > 0) {
      const operationId = entry.operationIds[entry.operationIds.length - 1];
      try {
        const result = await transport.invoke<BatchUndoResult>('undo_batch_asset_state', { operationId });
        restored += result?.restoredCount ?? 0;
        conflicted += result?.conflictedCount ?? 0;
        entry.operationIds.pop();
      } catch (error) {
        const failure = error instanceof CommandError ? error : new CommandError('undo_batch_asset_state', String(error));
        return { entry, restored, conflicted, error: failure };
      }
    }
    this.entries.pop();
    return { entry, restored, conflicted, error: null };
  }
}
