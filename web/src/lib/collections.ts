// Collections carry a revision: every change names the revision last seen,
// and the catalog refuses a change against any other. A refused change shows
// the command's text, the collection is read again, and the user decides
// whether to repeat the change on what is there now.
import { errorMessage } from './errors';
import type { Transport } from './transport';
import type { CollectionMutationResult, CollectionSummary } from './records';

export const STALE_REVISION = 'collection mutation revision is stale';

export type MutationOutcome =
  | { ok: true; result: CollectionMutationResult; collection: CollectionSummary }
  | { ok: false; message: string; stale: boolean; collection: CollectionSummary | null };

// Runs one change with the collection's known revision; the reply's revision
// becomes the known one. On a refusal the list is read again so the screen
// holds the current revision (or learns the collection is gone).
export async function mutateCollection(
  transport: Transport,
  collection: CollectionSummary,
  command: 'rename_collection' | 'add_assets_to_collection' | 'remove_assets_from_collection' | 'reorder_collection',
  args: Record<string, unknown>,
): Promise<MutationOutcome> {
  try {
    const result = await transport.invoke<CollectionMutationResult>(command, {
      spaceId: collection.spaceId,
      collectionId: collection.collectionId,
      ...args,
      expectedRevision: collection.revision,
    });
    return { ok: true, result, collection: { ...collection, revision: result.revision } };
  } catch (error) {
    const message = errorMessage(error);
    let fresh: CollectionSummary | null = null;
    try {
      const all = await transport.invoke<CollectionSummary[]>('collections', { spaceId: collection.spaceId });
      fresh = all.find((c) => c.collectionId === collection.collectionId) ?? null;
    } catch {
      fresh = collection;
    }
    return { ok: false, message, stale: message.includes(STALE_REVISION), collection: fresh };
  }
}
