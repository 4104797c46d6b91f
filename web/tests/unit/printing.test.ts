import { describe, expect, it } from 'vitest';
import { DEFAULT_PRINT, pageGeometry, pageRequest, paperSides, preparePages, printItems, printPages, printSource, type PrintProgress } from '../../src/lib/printing';
import { createBridgeTransport } from '../../src/lib/transport';
import { asset } from './fixtures';

// The desktop's two print commands as the dialog meets them.
function desktop(refusePrepare: Record<string, string> = {}, refusePrint: Record<string, string> = {}) {
  const sent: [string, Record<string, unknown>][] = [];
  let serial = 0;
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    sent.push([cmd, args]);
    if (cmd === 'rapid_prepare_print_page') {
      const refusal = refusePrepare[args.path as string];
      if (refusal) throw new Error(refusal);
      serial++;
      return { path: `/cache/edit-assets/print-pages/page-${serial}.tif`, outputBlob: String(serial).repeat(64), width: 2480, height: 3508 };
    }
    if (cmd === 'rapid_print_file') {
      const refusal = refusePrint[args.path as string];
      if (refusal) throw new Error(refusal);
      return { handler: 'cups', receipt: `job ${args.expectedBlob}`.slice(0, 8) };
    }
    throw new Error(`unexpected ${cmd}`);
  };
  return { transport: createBridgeTransport(Object.assign(new EventTarget(), { ambrisa: { invoke } })), sent };
}

describe('print settings', () => {
  it.each([
    // paper, landscape, margin, dpi -> page, margin, content box
    ['a4', false, 10, 300, [2480, 3508, 118, 2244, 3272]],
    ['a4', true, 10, 300, [3508, 2480, 118, 3272, 2244]],
    ['letter', false, 0, 300, [2550, 3300, 0, 2550, 3300]],
    ['4x6', true, 5, 600, [3600, 2400, 118, 3364, 2164]],
    ['a4', false, 105, 72, [595, 842, 298, 1, 246]],
  ] as const)('%s landscape=%s margin %d mm at %d dpi', (paper, landscape, marginMm, dpi, want) => {
    const g = pageGeometry({ ...DEFAULT_PRINT, paper, landscape, marginMm, dpi });
    expect([g.width, g.height, g.margin, g.contentWidth, g.contentHeight]).toEqual(want);
  });

  it('a custom size keeps its sides whichever way they were typed, and landscape puts the long side across', () => {
    expect(paperSides({ ...DEFAULT_PRINT, paper: 'custom', widthMm: 300, heightMm: 200 })).toEqual({ widthMm: 200, heightMm: 300 });
    expect(paperSides({ ...DEFAULT_PRINT, paper: 'custom', widthMm: 200, heightMm: 300, landscape: true })).toEqual({ widthMm: 300, heightMm: 200 });
  });

  it('asks the desktop for the page on screen, paper turned as chosen', () => {
    expect(pageRequest('/photos/a.jpg', { ...DEFAULT_PRINT, landscape: true, fitMode: 'fill', fillX: 0, fillY: 1, sharpenPercent: 40 })).toEqual({
      path: '/photos/a.jpg', paperWidthMm: 297, paperHeightMm: 210, marginMm: 5, dpi: 300, sharpenPercent: 40, fitMode: 'fill', fillX: 0, fillY: 1,
    });
  });

  it.each([
    ['/photos/a.jpg', 'image', '/photos/a.jpg'],
    ['C:\\Photos\\a.jpg', 'image', 'C:\\Photos\\a.jpg'],
    ['2024/a.jpg', 'image', null],
    [null, 'image', null],
    ['/photos/clip.mp4', 'video', null],
    ['/photos/a.cr3', 'raw_image', '/photos/a.cr3'],
  ] as const)('the file of %j (%s) to print is %j', (sourcePath, kind, want) => {
    const a = asset('2024-01-01T00:00:00Z', 4000, 3000, { sourcePath });
    a.identity.media_kind = kind;
    expect(printSource(a)).toBe(want);
  });
});

describe('printing a selection', () => {
  it('prepares each page, lists a refusal and a photo without a file, then prints the pages with their digests', async () => {
    const a = asset(null, 1, 1, { sourcePath: '/photos/a.jpg' });
    const b = asset(null, 1, 1, { sourcePath: '/photos/b.jpg' });
    const c = asset(null, 1, 1, { sourcePath: 'relative/c.jpg' });
    const d = asset(null, 1, 1, { sourcePath: '/photos/d.jpg' });
    const ids = [a, b, c, d].map((x) => x.identity.asset_id);
    const items = printItems([a, b, c, d], ids);
    const { transport, sent } = desktop(
      { '/photos/b.jpg': 'cannot decode print source: not a known image format' },
      { '/cache/edit-assets/print-pages/page-2.tif': 'print page changed after its preview was prepared; prepare it again' },
    );
    const seen: PrintProgress[] = [];
    const prepared = await preparePages(transport, items, DEFAULT_PRINT, (p) => seen.push(p), undefined, (i) => `no file for ${i.name}`);
    expect(prepared.pages.map((p) => p.assetId)).toEqual([a.identity.asset_id, d.identity.asset_id]);
    expect(prepared.failures).toEqual([
      { assetId: b.identity.asset_id, name: 'b.jpg', message: 'cannot decode print source: not a known image format' },
      { assetId: c.identity.asset_id, name: 'c.jpg', message: 'no file for c.jpg' },
    ]);
    expect(seen.map((p) => p.done)).toEqual([0, 1, 2, 3, 4]);
    // The photo without a local file never reaches the desktop.
    expect(sent.map(([, args]) => args.path)).toEqual(['/photos/a.jpg', '/photos/b.jpg', '/photos/d.jpg']);

    sent.length = 0;
    const names = new Map(items.map((i) => [i.assetId, i.name]));
    const printed = await printPages(transport, prepared.pages, names, () => {});
    expect(sent).toEqual([
      ['rapid_print_file', { path: '/cache/edit-assets/print-pages/page-1.tif', expectedBlob: '1'.repeat(64) }],
      ['rapid_print_file', { path: '/cache/edit-assets/print-pages/page-2.tif', expectedBlob: '2'.repeat(64) }],
    ]);
    expect(printed.receipts.map((r) => r.assetId)).toEqual([a.identity.asset_id]);
    expect(printed.failures).toEqual([{ assetId: d.identity.asset_id, name: 'd.jpg', message: 'print page changed after its preview was prepared; prepare it again' }]);
  });

  it('stops between photos when asked, keeping what was done', async () => {
    const photos = [1, 2, 3].map((n) => asset(null, 1, 1, { sourcePath: `/p/${n}.jpg` }));
    const { transport, sent } = desktop();
    let calls = 0;
    const out = await preparePages(transport, printItems(photos, photos.map((p) => p.identity.asset_id)), DEFAULT_PRINT, () => {}, () => calls++ >= 1);
    expect(out.pages).toHaveLength(1);
    expect(sent).toHaveLength(1);
  });
});
