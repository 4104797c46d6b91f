// The asset lists beside the timeline: an album, a tag's subtree, a smart
// album or an ad-hoc filter, a collection, a stack, a media group. Each is
// read in keyset pages by its own command; the grid shows them as one list.
import type { AssetSummary } from './records';
import type { Transport } from './transport';
import type { SmartDefinition } from './predicates';

export interface ListPage {
  assets: AssetSummary[];
  // The cursor of the next page; null when this page was the last.
  next: unknown;
}

export type AssetList =
  | { kind: 'album'; albumId: string; title: string }
  | { kind: 'tag'; tagId: string; title: string }
  | { kind: 'smart'; smartAlbumId: string; title: string }
  | { kind: 'filter'; definition: SmartDefinition; title: string }
  | { kind: 'collection'; spaceId: string; collectionId: string; title: string; revision: number }
  | { kind: 'stack'; stackId: string; title: string }
  | { kind: 'group'; groupId: string; title: string }
  | { kind: 'pet'; petId: string; title: string }
  | { kind: 'folder'; libraryId: string; prefix: string; title: string }
  // Results already in hand (a search, similar photos).
  | { kind: 'results'; key: string; title: string; assets: AssetSummary[] };

export function listKey(list: AssetList): string {
  switch (list.kind) {
    case 'album':
      return `album:${list.albumId}`;
    case 'tag':
      return `tag:${list.tagId}`;
    case 'smart':
      return `smart:${list.smartAlbumId}`;
    case 'filter':
      return `filter:${JSON.stringify(list.definition)}`;
    case 'collection':
      return `collection:${list.collectionId}`;
    case 'stack':
      return `stack:${list.stackId}`;
    case 'group':
      return `group:${list.groupId}`;
    case 'pet':
      return `pet:${list.petId}`;
    case 'folder':
      return `folder:${list.libraryId}:${list.prefix}`;
    case 'results':
      return `results:${list.key}`;
  }
}

// Pages chained by the last asset's id end with a short page.
function byLastId(page: AssetSummary[] | null, limit: number): ListPage {
  const assets = page ?? [];
  return { assets, next: assets.length < limit ? null : assets[assets.length - 1].identity.asset_id };
}

function withAfter(args: Record<string, unknown>, after: unknown): Record<string, unknown> {
  return after === null || after === undefined ? args : { ...args, after };
}

// The command and arguments of one page (exported for the tests).
export function pageCall(list: AssetList, after: unknown, limit: number): { command: string; args: Record<string, unknown> } {
  switch (list.kind) {
    case 'album':
      return { command: 'album_assets', args: withAfter({ albumId: list.albumId, limit }, after) };
    case 'tag':
      return { command: 'tag_assets', args: withAfter({ tagId: list.tagId, limit }, after) };
    case 'smart':
      return { command: 'smart_album_assets', args: withAfter({ smartAlbumId: list.smartAlbumId, limit }, after) };
    case 'filter':
      return { command: 'filter_assets', args: withAfter({ ...list.definition, limit }, after) };
    case 'collection':
      return { command: 'collection_assets', args: withAfter({ spaceId: list.spaceId, collectionId: list.collectionId, limit }, after) };
    case 'stack':
      return { command: 'stack_assets', args: { stackId: list.stackId } };
    case 'group':
      return { command: 'media_group_assets', args: { groupId: list.groupId } };
    case 'pet':
      return { command: 'pet_assets', args: after === null || after === undefined ? { petId: list.petId, limit } : { petId: list.petId, cursor: after, limit } };
    case 'folder': {
      const cursor = after as { path: string; assetId: string } | null | undefined;
      const args: Record<string, unknown> = { libraryId: list.libraryId, prefix: list.prefix, limit };
      if (cursor) Object.assign(args, { afterPath: cursor.path, afterAssetId: cursor.assetId });
      return { command: 'folder_browse', args };
    }
    case 'results':
      return { command: '', args: {} };
  }
}

export async function fetchListPage(transport: Transport, list: AssetList, after: unknown, limit: number): Promise<ListPage> {
  if (list.kind === 'results') return { assets: list.assets, next: null };
  const { command, args } = pageCall(list, after, limit);
  if (list.kind === 'folder') {
    const page = await transport.invoke<{ assets: AssetSummary[]; nextPath: string | null; nextAssetId: string | null } | null>(command, args);
    return { assets: page?.assets ?? [], next: page?.nextPath ? { path: page.nextPath, assetId: page.nextAssetId } : null };
  }
  if (list.kind === 'pet') {
    const page = await transport.invoke<{ assets: AssetSummary[]; nextCursor: string | null } | null>(command, args);
    return { assets: page?.assets ?? [], next: page?.nextCursor ?? null };
  }
  if (list.kind === 'collection') {
    const page = await transport.invoke<{ assets: AssetSummary[]; next: unknown } | null>(command, args);
    return { assets: page?.assets ?? [], next: page?.next ?? null };
  }
  const page = await transport.invoke<AssetSummary[] | null>(command, args);
  // A stack and a media group answer all their members at once.
  if (list.kind === 'stack' || list.kind === 'group') return { assets: page ?? [], next: null };
  return byLastId(page, limit);
}
