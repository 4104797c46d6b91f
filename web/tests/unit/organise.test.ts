import { describe, expect, it } from 'vitest';
import {
  dayAfter, dayOf, dayStart, defaultPredicate, definitionJson, definitionProblem, PREDICATE_KINDS, predicateJson,
  predicateProblem, readPredicate, type Predicate,
} from '../../src/lib/predicates';
import { buildTagTree, normaliseTagPath, visibleTagRows } from '../../src/lib/tags';
import { mutateCollection, STALE_REVISION } from '../../src/lib/collections';
import { fetchListPage, pageCall } from '../../src/lib/lists';
import type { CollectionSummary, TagSummary } from '../../src/lib/records';
import { fakeTransport } from './fixtures';

describe('predicate builder', () => {
  it('knows the thirteen kinds and writes each with "kind" first and every member', () => {
    expect(PREDICATE_KINDS).toHaveLength(13);
    for (const kind of PREDICATE_KINDS) {
      const json = predicateJson(defaultPredicate(kind));
      expect(Object.keys(json)[0]).toBe('kind');
      expect(readPredicate(JSON.parse(JSON.stringify(json)))).toEqual(defaultPredicate(kind));
    }
    expect(predicateJson({ kind: 'iso_range', minimum: 100, maximum: null })).toEqual({ kind: 'iso_range', minimum: 100, maximum: null });
    expect(JSON.stringify(predicateJson({ kind: 'tag', tagId: 't' }))).toBe('{"kind":"tag","tagId":"t"}');
  });

  it('writes the definition the smart album commands take', () => {
    const json = definitionJson({ matchMode: 'any', sortOrder: 'rating_desc', predicates: [{ kind: 'favorite', value: true }, { kind: 'rating_at_least', value: 4 }] });
    expect(JSON.stringify(json)).toBe('{"matchMode":"any","predicates":[{"kind":"favorite","value":true},{"kind":"rating_at_least","value":4}],"sortOrder":"rating_desc"}');
  });

  it('reads stored predicates with "kind" anywhere, unknown members ignored, missing bounds absent', () => {
    expect(readPredicate({ value: 2, extra: 1, kind: 'rating_at_least' })).toEqual({ kind: 'rating_at_least', value: 2 });
    expect(readPredicate({ kind: 'captured_between', endAt: '2024-01-01T00:00:00Z' })).toEqual({ kind: 'captured_between', startAt: null, endAt: '2024-01-01T00:00:00Z' });
    expect(readPredicate({ kind: 'nope', value: 1 })).toBeNull();
    expect(readPredicate({ kind: 'favorite', value: 'yes' })).toBeNull();
  });

  it.each<[Predicate, string | null]>([
    [{ kind: 'rating_at_least', value: 5 }, null],
    [{ kind: 'rating_at_least', value: 6 }, 'ratingRange'],
    [{ kind: 'color_label', value: '' }, null],
    [{ kind: 'color_label', value: 'x'.repeat(65) }, 'labelLong'],
    [{ kind: 'color_label', value: 'a\u0085b' }, 'labelControl'],
    [{ kind: 'camera_make', value: '   ' }, 'textBlank'],
    [{ kind: 'camera_make', value: ` ${'é'.repeat(200)} ` }, null],
    [{ kind: 'lens_model', value: 'é'.repeat(201) }, 'textLong'],
    [{ kind: 'tag', tagId: '' }, 'tagMissing'],
    [{ kind: 'iso_range', minimum: null, maximum: null }, 'isoNone'],
    [{ kind: 'iso_range', minimum: 800, maximum: 100 }, 'isoOrder'],
    [{ kind: 'iso_range', minimum: 2147483648, maximum: null }, 'isoRange'],
    [{ kind: 'iso_range', minimum: 100, maximum: 100 }, null],
    [{ kind: 'captured_between', startAt: null, endAt: null }, 'datesNone'],
    [{ kind: 'captured_between', startAt: '2024-02-01T00:00:00Z', endAt: '2024-02-01T00:00:00Z' }, 'datesOrder'],
    [{ kind: 'captured_between', startAt: 'soon', endAt: null }, 'datesBad'],
    [{ kind: 'captured_between', startAt: '2024-02-01T00:00:00Z', endAt: null }, null],
  ])('checks %j as the catalog does', (p, want) => {
    expect(predicateProblem(p)).toBe(want);
  });

  it('needs 1 to 12 predicates', () => {
    const d = (n: number) => ({ matchMode: 'all' as const, sortOrder: 'timeline_desc' as const, predicates: Array.from({ length: n }, () => defaultPredicate('favorite')) });
    expect([0, 1, 12, 13].map((n) => definitionProblem(d(n)))).toEqual(['count', null, null, 'count']);
  });

  it('turns a day range into a start and an exclusive end, and back', () => {
    expect(dayStart('2024-02-28')).toBe('2024-02-28T00:00:00Z');
    expect(dayAfter('2024-02-28')).toBe('2024-02-29T00:00:00Z');
    expect(dayAfter('2023-12-31')).toBe('2024-01-01T00:00:00Z');
    expect(dayOf('2024-02-29T00:00:00Z', true)).toBe('2024-02-28');
    expect(dayOf('2024-02-28T00:00:00Z')).toBe('2024-02-28');
    expect(dayStart('28/02/2024')).toBeNull();
  });
});

describe('tag paths', () => {
  it.each([
    ['travel/italy/rome', 'travel/italy/rome'],
    ['  /travel / italy/ ', 'travel/italy'],
    ['//a/b//', 'a/b'],
    ['a//b', null],
    ['/ /a', null],
    ['   ', null],
    ['///', null],
    ['Big  Trip/Day 1', 'Big  Trip/Day 1'],
    ['\u3000a\u00a0/b', 'a/b'],
  ])('%j is stored as %j', (text, want) => {
    expect(normaliseTagPath(text)).toBe(want);
  });

  const tag = (path: string, itemCount = 1): TagSummary => ({ tagId: `id-${path}`, path, itemCount, coverAssetId: null });

  it('builds the tree with the levels that are not tags themselves', () => {
    const roots = buildTagTree([tag('travel/italy/rome'), tag('family'), tag('travel/france'), tag('travelling')]);
    expect(roots.map((n) => [n.path, n.tag?.tagId ?? null])).toEqual([['family', 'id-family'], ['travel', null], ['travelling', 'id-travelling']]);
    const travel = roots[1];
    expect(travel.children.map((n) => n.path)).toEqual(['travel/france', 'travel/italy']);
    expect(travel.children[1].tag).toBeNull();
    expect(travel.children[1].children[0]).toMatchObject({ name: 'rome', depth: 2, tag: { tagId: 'id-travel/italy/rome' } });
    expect(visibleTagRows(roots, new Set()).map((n) => n.path)).toEqual(['family', 'travel', 'travelling']);
    expect(visibleTagRows(roots, new Set(['travel', 'travel/italy'])).map((n) => n.path)).toEqual(['family', 'travel', 'travel/france', 'travel/italy', 'travel/italy/rome', 'travelling']);
  });
});

describe('collection revisions', () => {
  const collection: CollectionSummary = { collectionId: 'c', spaceId: 's', title: 'T', revision: 3, itemCount: 0, coverAssetId: null, createdAt: '', updatedAt: '' };

  it('sends the known revision and keeps the reply\'s', async () => {
    const t = fakeTransport(() => ({ collectionId: 'c', revision: 4, changedCount: 2 }));
    const out = await mutateCollection(t, collection, 'add_assets_to_collection', { assetIds: ['a', 'b'] });
    expect(t.calls[0]).toEqual(['add_assets_to_collection', { spaceId: 's', collectionId: 'c', assetIds: ['a', 'b'], expectedRevision: 3 }]);
    expect(out).toMatchObject({ ok: true, collection: { revision: 4 } });
  });

  it('a stale revision shows the command\'s text and reloads the collection', async () => {
    const t = fakeTransport((command) => {
      if (command === 'collections') return [{ ...collection, revision: 7, title: 'Renamed elsewhere' }];
      throw new Error(STALE_REVISION);
    });
    const out = await mutateCollection(t, collection, 'rename_collection', { title: 'Mine' });
    expect(out).toEqual({ ok: false, stale: true, message: STALE_REVISION, collection: expect.objectContaining({ revision: 7, title: 'Renamed elsewhere' }) });
    expect(t.calls.map((c) => c[0])).toEqual(['rename_collection', 'collections']);
    expect(t.calls[1][1]).toEqual({ spaceId: 's' });
  });

  it('a collection deleted elsewhere comes back as gone', async () => {
    const t = fakeTransport((command) => {
      if (command === 'collections') return [];
      throw new Error('collection does not exist in the requested Space');
    });
    const out = await mutateCollection(t, collection, 'reorder_collection', { orderedAssetIds: [] });
    expect(out).toEqual({ ok: false, stale: false, message: 'collection does not exist in the requested Space', collection: null });
  });
});

describe('asset lists', () => {
  it.each([
    [{ kind: 'album', albumId: 'a', title: '' }, null, { command: 'album_assets', args: { albumId: 'a', limit: 240 } }],
    [{ kind: 'album', albumId: 'a', title: '' }, 'x', { command: 'album_assets', args: { albumId: 'a', limit: 240, after: 'x' } }],
    [{ kind: 'tag', tagId: 't', title: '' }, 'x', { command: 'tag_assets', args: { tagId: 't', limit: 240, after: 'x' } }],
    [{ kind: 'smart', smartAlbumId: 's', title: '' }, null, { command: 'smart_album_assets', args: { smartAlbumId: 's', limit: 240 } }],
    [{ kind: 'collection', spaceId: 'sp', collectionId: 'c', title: '', revision: 0 }, { position: 4, assetId: 'x' }, { command: 'collection_assets', args: { spaceId: 'sp', collectionId: 'c', limit: 240, after: { position: 4, assetId: 'x' } } }],
    [{ kind: 'stack', stackId: 'k', title: '' }, null, { command: 'stack_assets', args: { stackId: 'k' } }],
  ] as const)('%j asks its own command', (list, after, want) => {
    expect(pageCall(list as never, after, 240)).toEqual(want);
  });

  it('a folder pages by its path cursor', async () => {
    const list = { kind: 'folder' as const, libraryId: 'l', prefix: '2024/05', title: '' };
    expect(pageCall(list, { path: '2024/05/b.jpg', assetId: 'x' }, 240)).toEqual({ command: 'folder_browse', args: { libraryId: 'l', prefix: '2024/05', limit: 240, afterPath: '2024/05/b.jpg', afterAssetId: 'x' } });
    const t = fakeTransport(() => ({ children: [], assets: [{ identity: { asset_id: 'a' } }], nextPath: '2024/05/c.jpg', nextAssetId: 'a' }));
    expect((await fetchListPage(t, list, null, 1)).next).toEqual({ path: '2024/05/c.jpg', assetId: 'a' });
    const last = fakeTransport(() => ({ children: [], assets: [], nextPath: null, nextAssetId: null }));
    expect((await fetchListPage(last, list, null, 1)).next).toBeNull();
  });

  it('a filter sends its definition with the page arguments', () => {
    const definition = { matchMode: 'all' as const, sortOrder: 'timeline_asc' as const, predicates: [{ kind: 'favorite', value: true }] as never };
    expect(pageCall({ kind: 'filter', definition, title: '' }, 'z', 10)).toEqual({ command: 'filter_assets', args: { ...definition, limit: 10, after: 'z' } });
  });

  it('chains pages by the last id, a collection by its own cursor', async () => {
    const asset = (id: string) => ({ identity: { asset_id: id } }) as never;
    const full = fakeTransport(() => [asset('1'), asset('2')]);
    expect(await fetchListPage(full, { kind: 'album', albumId: 'a', title: '' }, null, 2)).toEqual({ assets: [asset('1'), asset('2')], next: '2' });
    expect(await fetchListPage(full, { kind: 'album', albumId: 'a', title: '' }, null, 3)).toMatchObject({ next: null });
    const page = fakeTransport(() => ({ assets: [asset('1')], next: { position: 1, assetId: '1' } }));
    expect(await fetchListPage(page, { kind: 'collection', spaceId: 's', collectionId: 'c', title: '', revision: 0 }, null, 1)).toEqual({ assets: [asset('1')], next: { position: 1, assetId: '1' } });
  });
});

import { virtualWindow } from '../../src/lib/virtual';
describe('virtual rows', () => {
  it('keeps only the rows in view and a margin for 10k items', () => {
    const w = virtualWindow(10000, 1000, 200, 100, 50000, 800);
    expect(w.columns).toBe(5);
    expect(w.height).toBe(2000 * 100);
    expect(w.first).toBe((500 - 3) * 5);
    expect(w.last).toBe((508 + 3) * 5);
    expect(w.last - w.first).toBeLessThan(100);
  });
  it('ends at the last item and starts at the first', () => {
    expect(virtualWindow(7, 1000, 200, 100, 0, 800)).toMatchObject({ columns: 5, first: 0, last: 7, top: 0, height: 200 });
    expect(virtualWindow(0, 1000, 200, 100, 0, 800)).toMatchObject({ first: 0, last: 0, height: 0 });
  });
});

import { faceCropStyle } from '../../src/lib/faces';
describe('face avatars', () => {
  it('centres the face box, widened, in the square', () => {
    // A 4000x3000 photo with a 400x400 face at its centre.
    const p = faceCropStyle({ left: 0.45, right: 0.55, top: 13 / 30, bottom: 17 / 30, pixelWidth: 4000, pixelHeight: 3000 }, 100, 1);
    expect(p.width).toBeCloseTo(1000);
    expect(p.height).toBeCloseTo(750);
    expect(p.left).toBeCloseTo(50 - 500);
    expect(p.top).toBeCloseTo(50 - 375);
  });
  it('never zooms out past the whole photo, and copes without a pixel size', () => {
    const whole = faceCropStyle({ left: 0, right: 1, top: 0, bottom: 1, pixelWidth: 200, pixelHeight: 100 }, 50);
    expect(whole.width).toBeCloseTo(50);
    const unknown = faceCropStyle({ left: 0.25, right: 0.75, top: 0.25, bottom: 0.75, pixelWidth: null, pixelHeight: null }, 80, 1);
    expect(unknown).toEqual({ width: 160, height: 160, left: -40, top: -40 });
  });
});

import { correctPeople } from '../../src/lib/people';
describe('people corrections', () => {
  it('names the current revision and uses its id as the retry key', async () => {
    const t = fakeTransport((command) => (command === 'people_authority_revision' ? 41 : { personCorrectionId: 'c1', operation: 'merge', resultAuthorityRevision: 42, affectedPersonIds: ['a', 'b'], affectedFaceCount: 3 }));
    const receipt = await correctPeople(t, { operation: 'merge', winnerPersonId: 'a', loserPersonId: 'b' }, 'c1');
    expect(t.calls[1]).toEqual(['apply_person_correction', { personCorrectionId: 'c1', idempotencyKey: 'c1', baseAuthorityRevision: 41, correction: { operation: 'merge', winnerPersonId: 'a', loserPersonId: 'b' } }]);
    expect(receipt.affectedFaceCount).toBe(3);
  });
});

import { byteText, packProgress } from '../../src/lib/models';
describe('model pack progress', () => {
  it('adds the files up, a corrupt one as not downloaded', () => {
    const file = (state: string, downloadedBytes: number, totalBytes: number) => ({ relativePath: 'x', state, downloadedBytes, totalBytes, sha256: '' });
    const pack = { pack: 'faces', installed: false, running: true, executionProviders: ['cpu'], preferredExecutionProvider: 'cpu', capabilities: [],
      artifacts: [file('installed', 100, 100), file('partial', 50, 300), file('corrupt', 400, 400), file('missing', 0, 200)] } as never;
    expect(packProgress(pack)).toMatchObject({ done: 150, total: 1000, corrupt: 1 });
    expect([byteText(2048), byteText(5 * 1024 * 1024), byteText(3 * 1024 ** 3)]).toEqual(['2 KB', '5.0 MB', '3.00 GB']);
  });
});

import { confirmationReady, knownBackups, rememberBackup } from '../../src/lib/backups';
describe('backups', () => {
  it('takes only the exact confirmation word', () => {
    expect(['RESTORE', 'restore', ' RESTORE', 'RESTORE ', '', 'RESTORED'].map(confirmationReady)).toEqual([true, false, false, false, false, false]);
  });
  it('remembers backups newest first, once per path, and survives a damaged list', () => {
    const values = new Map<string, string>();
    const store = { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v) };
    rememberBackup(store, { kind: 'catalog', path: '/b/1', createdAt: '2024-01-01T00:00:00Z' });
    rememberBackup(store, { kind: 'sql', path: '/b/2.sql', createdAt: '2024-01-02T00:00:00Z' });
    const list = rememberBackup(store, { kind: 'catalog', path: '/b/1', createdAt: '2024-01-03T00:00:00Z' });
    expect(list.map((b) => [b.path, b.createdAt])).toEqual([['/b/1', '2024-01-03T00:00:00Z'], ['/b/2.sql', '2024-01-02T00:00:00Z']]);
    values.set('ambrisa.backups', '{not json');
    expect(knownBackups(store)).toEqual([]);
  });
});

import { Remote } from '../../src/lib/remote.svelte';
describe('remote values', () => {
  it('keeps the last answer when a later read fails, and shows the failure text', async () => {
    let fail = false;
    const r = new Remote<number[]>([], async () => {
      if (fail) throw new Error('albums is not available in this build');
      return [1, 2];
    });
    expect(r.loaded).toBe(false);
    await r.refresh();
    expect([r.value, r.error, r.empty]).toEqual([[1, 2], null, false]);
    fail = true;
    await r.refresh();
    expect([r.value, r.error, r.empty]).toEqual([[1, 2], 'albums is not available in this build', false]);
  });
  it('an empty answer is empty', async () => {
    const r = new Remote<string[]>(['x'], async () => []);
    await r.refresh();
    expect(r.empty).toBe(true);
  });
});

import { connectRemoteSource, connectionTestArgs, emptyRemoteForm, providerConfig, remoteFormProblems, remoteRootPath } from '../../src/lib/remoteSources';
describe('remote stores', () => {
  const s3 = { ...emptyRemoteForm('s3-compatible'), endpoint: ' https://s3.example.test/ ', bucket: 'photos', accessKeyId: 'AK', secretAccessKey: 's3cret', prefix: '/2024' };
  const dav = { ...emptyRemoteForm('webdav'), endpoint: 'https://dav.example.test', prefix: 'Pictures', username: 'ann', password: 'pw' };

  it('builds the typed configuration without empty optional members', () => {
    expect(providerConfig(s3)).toEqual({ type: 's3-compatible', endpoint: 'https://s3.example.test/', bucket: 'photos', prefix: '/2024' });
    expect(providerConfig({ ...s3, region: 'eu-1', prefix: '' })).toEqual({ type: 's3-compatible', endpoint: 'https://s3.example.test/', bucket: 'photos', region: 'eu-1' });
    expect(providerConfig(dav)).toEqual({ type: 'webdav', endpoint: 'https://dav.example.test', root: 'Pictures' });
    expect(remoteRootPath(s3)).toBe('https://s3.example.test/photos/2024');
    expect(remoteRootPath(dav)).toBe('https://dav.example.test/Pictures');
  });

  it.each([
    [emptyRemoteForm('s3-compatible'), ['endpoint', 'bucket', 'keys']],
    [{ ...s3, endpoint: 's3.example.test' }, ['endpointScheme']],
    [{ ...s3, secretAccessKey: '' }, ['keys']],
    [s3, []],
    [{ ...emptyRemoteForm('webdav'), endpoint: 'https://dav' }, []],
  ])('checks the form %#', (form, want) => {
    expect(remoteFormProblems(form)).toEqual(want);
  });

  it('stores the secrets under the source\'s reference, never in the provider configuration', async () => {
    const t = fakeTransport((command) => (command === 'create_remote_source' ? 'src-1' : command === 'source_provider_readiness' ? { ready: true } : true));
    const out = await connectRemoteSource(t, s3);
    expect(out).toEqual({ sourceId: 'src-1', failed: null, readiness: { ready: true } });
    expect(t.calls.map((c) => c[0])).toEqual(['create_remote_source', 'save_source_credentials', 'set_source_provider', 'source_provider_readiness']);
    expect(t.calls[1][1]).toEqual({ sourceId: 'src-1', credentialRef: 'source/src-1', accessKeyId: 'AK', secretAccessKey: 's3cret' });
    expect(JSON.stringify(t.calls[2][1])).not.toContain('s3cret');
    expect(t.calls[2][1]).toEqual({ sourceId: 'src-1', provider: { providerKind: 's3-compatible', providerConfig: providerConfig(s3), credentialRef: 'source/src-1' } });
    expect(connectionTestArgs(s3)).toEqual({ endpoint: 'https://s3.example.test/', bucket: 'photos', accessKeyId: 'AK', secretAccessKey: 's3cret', prefix: '/2024' });
  });

  it('says which step failed with the command\'s text', async () => {
    const t = fakeTransport((command) => {
      if (command === 'create_remote_source') return 'src-2';
      throw new Error('credential store is locked');
    });
    expect(await connectRemoteSource(t, dav)).toEqual({ sourceId: 'src-2', failed: { step: 'credentials', message: 'credential store is locked' }, readiness: null });
  });
});
