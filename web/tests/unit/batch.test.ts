import { describe, expect, it } from 'vitest';
import { applyChange, batchCall, chunk, moveOriginalsToTrash, restoreFromTrash, sourceRelativePath, UndoStack } from '../../src/lib/batch';
import { CommandError, type Transport } from '../../src/lib/transport';

type Call = { command: string; args: Record<string, unknown> };

// A back end that answers batches and fails the calls a test names.
function backEnd(fail: (call: Call, n: number) => string | null = () => null, moved: ReadonlySet<string> = new Set()) {
  const calls: Call[] = [];
  let ops = 0;
  const transport: Transport = {
    kind: 'http',
    directMedia: false,
    async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      const call = { command, args };
      calls.push(call);
      const message = fail(call, calls.length);
      if (message) throw new CommandError(command, message, 'invalid_request', 400);
      if (command === 'undo_batch_asset_state') return { operationId: args.operationId, restoredCount: 2, conflictedCount: 1 } as T;
      if (command === 'restore_assets') return (args.assetIds as string[]).length as T;
      if (command === 'restore_recoverably_trashed_asset') return (moved.has(args.assetId as string) ? { operationId: `file-${args.assetId}` } : null) as T;
      if (command === 'recoverably_trash_assets') return (args.assets as unknown[]).map(() => ({ operationKind: 'recoverable_trash' })) as T;
      const ids = args.assetIds as string[];
      return { operationId: `op-${++ops}`, action: 'rating', selectedCount: ids.length, changedCount: ids.length - 1 } as T;
    },
    listen: () => () => {},
    fetchMedia: async () => new Response(''),
    mediaUrl: (p) => p,
    thumbnailPath: (id) => id,
    originalPath: (id) => id,
    streamUrl: () => null,
  };
  return { transport, calls };
}

const ids = (n: number) => Array.from({ length: n }, (_, i) => `id-${i}`);

describe('batches', () => {
  it.each([
    [1, [1]],
    [500, [500]],
    [501, [500, 1]],
    [1201, [500, 500, 201]],
  ])('%i assets go in batches of %j', (n, sizes) => {
    expect(chunk(ids(n)).map((c) => c.length)).toEqual(sizes);
  });

  it.each([
    [{ kind: 'rating', value: 4 }, 'apply_batch_review_state', { rating: 4 }],
    [{ kind: 'pick', value: 'rejected' }, 'apply_batch_review_state', { pickState: 'rejected' }],
    [{ kind: 'label', value: 'green' }, 'apply_batch_color_label', { colorLabel: 'green' }],
    [{ kind: 'favorite', value: false }, 'apply_batch_asset_state', { action: 'favorite', targetValue: false }],
    [{ kind: 'archive', value: true }, 'apply_batch_asset_state', { action: 'archive', targetValue: true }],
    [{ kind: 'trash' }, 'apply_batch_asset_state', { action: 'trash', targetValue: true }],
  ] as const)('%j is sent as %s', (change, command, extra) => {
    expect(batchCall(change as never, ['a'])).toEqual({ command, args: { assetIds: ['a'], ...extra } });
  });

  it('splits a large selection, reports progress and keeps every operation for undo', async () => {
    const { transport, calls } = backEnd();
    const progress: [number, number][] = [];
    const outcome = await applyChange(transport, { kind: 'rating', value: 3 }, ids(1201), (d, t) => progress.push([d, t]));
    expect(calls.map((c) => (c.args.assetIds as string[]).length)).toEqual([500, 500, 201]);
    expect(progress).toEqual([[0, 1201], [500, 1201], [1000, 1201], [1201, 1201]]);
    expect(outcome).toMatchObject({ operationIds: ['op-1', 'op-2', 'op-3'], done: 1201, changed: 1198, error: null });
  });

  it('stops at the first failed batch with the command\'s text, keeping what was applied', async () => {
    const { transport, calls } = backEnd((_, n) => (n === 2 ? 'rating must be between zero and five' : null));
    const outcome = await applyChange(transport, { kind: 'rating', value: 3 }, ids(1201));
    expect(calls).toHaveLength(2);
    expect(outcome.done).toBe(500);
    expect(outcome.operationIds).toEqual(['op-1']);
    expect(outcome.error?.message).toBe('rating must be between zero and five');
  });

  it('restores from the trash in batches and passes the failure text on', async () => {
    const ok = backEnd();
    expect(await restoreFromTrash(ok.transport, ids(700))).toEqual({ restored: 700, error: null });
    const bad = backEnd((c) => (c.command === 'restore_assets' ? 'Trash restore accepts between 1 and 500 Assets' : null));
    const result = await restoreFromTrash(bad.transport, ids(3));
    expect(result.error?.message).toBe('Trash restore accepts between 1 and 500 Assets');
  });

  it('brings back moved files first and restores only the rest in the catalog', async () => {
    const { transport, calls } = backEnd(() => null, new Set(['id-1', 'id-3']));
    expect(await restoreFromTrash(transport, ids(4))).toEqual({ restored: 4, error: null });
    expect(calls.filter((c) => c.command === 'restore_recoverably_trashed_asset').map((c) => c.args.assetId)).toEqual(ids(4));
    expect(calls.filter((c) => c.command === 'restore_assets').map((c) => c.args.assetIds)).toEqual([['id-0', 'id-2']]);
  });

  it('stops at a file that cannot be moved back, restoring nothing after it', async () => {
    const { transport, calls } = backEnd((c) => (c.command === 'restore_recoverably_trashed_asset' && c.args.assetId === 'id-1' ? 'library operation failed' : null), new Set(['id-0']));
    expect(await restoreFromTrash(transport, ids(3))).toMatchObject({ restored: 1, error: { message: 'library operation failed' } });
    expect(calls.some((c) => c.command === 'restore_assets')).toBe(false);
  });
});

describe('recoverable trash', () => {
  it.each([
    ['/photos/2024/IMG_1.jpg', ['/photos'], '2024/IMG_1.jpg'],
    ['/photos/2024/IMG_1.jpg', ['/photos/', '/photos/2024'], 'IMG_1.jpg'],
    ['/photos-old/IMG_1.jpg', ['/photos'], null],
    ['2024/IMG_1.jpg', ['/photos'], '2024/IMG_1.jpg'],
    ['C:\\Pictures\\a.jpg', ['C:\\Pictures'], 'a.jpg'],
    [null, ['/photos'], null],
  ] as const)('%j under %j is %j in its source', (path, roots, want) => {
    expect(sourceRelativePath(path, roots)).toBe(want);
  });

  it('moves files in calls of at most 500 with each path inside its source, skipping those without a file', async () => {
    const { transport, calls } = backEnd();
    const assets = [...ids(501).map((assetId) => ({ assetId, sourcePath: `/photos/${assetId}.jpg` })), { assetId: 'lost', sourcePath: null }];
    const out = await moveOriginalsToTrash(transport, assets, ['/photos']);
    expect(out).toMatchObject({ skipped: 1, error: null });
    expect(out.moved).toHaveLength(501);
    const sent = calls.map((c) => c.args.assets as { assetId: string; sourceRelativePath: string }[]);
    expect(sent.map((a) => a.length)).toEqual([500, 1]);
    expect(sent[1][0]).toEqual({ assetId: 'id-500', sourceRelativePath: 'id-500.jpg' });
  });

  it('a refused call keeps what earlier calls moved and stops', async () => {
    const { transport } = backEnd((_, n) => (n === 2 ? 'the Asset source is missing or ambiguous' : null));
    const out = await moveOriginalsToTrash(transport, ids(900).map((assetId) => ({ assetId, sourcePath: `/p/${assetId}` })), ['/p']);
    expect(out.moved).toHaveLength(500);
    expect(out.error?.message).toBe('the Asset source is missing or ambiguous');
  });
});

describe('undo', () => {
  it('undoes the newest step, its batches newest first, and sums what was restored', async () => {
    const { transport, calls } = backEnd();
    const stack = new UndoStack();
    stack.push({ change: { kind: 'trash' }, operationIds: ['a1'], count: 1 });
    stack.push({ change: { kind: 'rating', value: 2 }, operationIds: ['b1', 'b2'], count: 600 });
    stack.push({ change: { kind: 'rating', value: 2 }, operationIds: [], count: 0 }); // nothing applied: not a step
    const result = await stack.undo(transport);
    expect(calls.map((c) => c.args.operationId)).toEqual(['b2', 'b1']);
    expect(result).toMatchObject({ restored: 4, conflicted: 2, error: null });
    expect(stack.size).toBe(1);
    await stack.undo(transport);
    expect(await stack.undo(transport)).toBeNull();
  });

  it('a failed undo keeps the batches not yet undone, so trying again finishes the step', async () => {
    let refuse = true;
    const { transport, calls } = backEnd((c) => (c.command === 'undo_batch_asset_state' && c.args.operationId === 'b1' && refuse ? 'catalog operation failed' : null));
    const stack = new UndoStack();
    stack.push({ change: { kind: 'rating', value: 2 }, operationIds: ['b1', 'b2'], count: 600 });
    const first = await stack.undo(transport);
    expect(first?.error?.message).toBe('catalog operation failed');
    expect(stack.peek()?.operationIds).toEqual(['b1']);
    refuse = false;
    expect((await stack.undo(transport))?.error).toBeNull();
    expect(calls.map((c) => c.args.operationId)).toEqual(['b2', 'b1', 'b1']);
    expect(stack.size).toBe(0);
  });
});
