// Printing photos through the desktop: each photo becomes a page file the
// desktop renders (`rapid_prepare_print_page`), the dialog shows where the
// photo lands on the paper, and only a page prepared with the settings on
// screen is sent to the printer (`rapid_print_file`, with the page's digest).
import { errorMessage } from './errors';
import type { AssetSummary } from './records';
import type { Transport } from './transport';

export interface Paper {
  id: string;
  widthMm: number;
  heightMm: number;
}

// Portrait sizes; landscape swaps the sides.
export const PAPERS: readonly Paper[] = [
  { id: 'a4', widthMm: 210, heightMm: 297 },
  { id: 'letter', widthMm: 215.9, heightMm: 279.4 },
  { id: 'a3', widthMm: 297, heightMm: 420 },
  { id: 'a5', widthMm: 148, heightMm: 210 },
  { id: '4x6', widthMm: 101.6, heightMm: 152.4 },
  { id: '5x7', widthMm: 127, heightMm: 177.8 },
  { id: '8x10', widthMm: 203.2, heightMm: 254 },
];

export type FitMode = 'fit' | 'fill';

export interface PrintSettings {
  paper: string; // a PAPERS id or 'custom'
  widthMm: number; // used when paper is 'custom'
  heightMm: number;
  landscape: boolean;
  marginMm: number;
  dpi: number;
  sharpenPercent: number;
  fitMode: FitMode;
  fillX: number;
  fillY: number;
}

export const DEFAULT_PRINT: PrintSettings = {
  paper: 'a4',
  widthMm: 210,
  heightMm: 297,
  landscape: false,
  marginMm: 5,
  dpi: 300,
  sharpenPercent: 0,
  fitMode: 'fit',
  fillX: 0.5,
  fillY: 0.5,
};

// The paper's sides in millimetres as the page is printed (orientation applied).
export function paperSides(s: PrintSettings): { widthMm: number; heightMm: number } {
  const paper = PAPERS.find((p) => p.id === s.paper);
  const [w, h] = paper ? [paper.widthMm, paper.heightMm] : [s.widthMm, s.heightMm];
  const [short, long] = w <= h ? [w, h] : [h, w];
  return s.landscape ? { widthMm: long, heightMm: short } : { widthMm: short, heightMm: long };
}

// Millimetres to pixels as the desktop computes them: single precision, to the nearest pixel.
function pixels(mm: number, dpi: number): number {
  return Math.round(Math.fround(Math.fround(Math.fround(mm) / Math.fround(25.4)) * dpi));
}

export interface PageGeometry {
  width: number;
  height: number;
  margin: number;
  contentWidth: number;
  contentHeight: number;
}

// The page the desktop will make, in pixels: for the dialog's size line.
export function pageGeometry(s: PrintSettings): PageGeometry {
  const { widthMm, heightMm } = paperSides(s);
  const width = pixels(widthMm, s.dpi);
  const height = pixels(heightMm, s.dpi);
  const margin = pixels(s.marginMm, s.dpi);
  return { width, height, margin, contentWidth: Math.max(width - 2 * margin, 1), contentHeight: Math.max(height - 2 * margin, 1) };
}

// The arguments of rapid_prepare_print_page for one photo's file.
export function pageRequest(path: string, s: PrintSettings): Record<string, unknown> {
  const { widthMm, heightMm } = paperSides(s);
  return {
    path,
    paperWidthMm: widthMm,
    paperHeightMm: heightMm,
    marginMm: s.marginMm,
    dpi: s.dpi,
    sharpenPercent: s.sharpenPercent,
    fitMode: s.fitMode,
    fillX: s.fillX,
    fillY: s.fillY,
  };
}

// The file the desktop reads to print a photo: its local original. Videos
// and photos without a local file cannot be printed.
export function printSource(asset: AssetSummary | undefined): string | null {
  if (!asset || asset.identity.media_kind === 'video') return null;
  const path = asset.sourcePath;
  if (typeof path !== 'string' || !(path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path))) return null;
  return path;
}

export interface PreparedPage {
  assetId: string;
  path: string;
  outputBlob: string;
  width: number;
  height: number;
}

export interface PrintProgress {
  stage: 'preparing' | 'printing';
  done: number;
  total: number;
}

export interface PrintFailure {
  assetId: string;
  name: string;
  message: string;
}

export interface PrintItem {
  assetId: string;
  name: string;
  path: string | null;
}

const baseName = (path: string) => path.split(/[/\\]/).pop() || path;

// The photos of a selection as print items, in order; one the desktop cannot
// read is kept with no path, so the dialog names it.
export function printItems(assets: readonly (AssetSummary | undefined)[], ids: readonly string[]): PrintItem[] {
  return ids.map((assetId, i) => {
    const asset = assets[i];
    const path = printSource(asset);
    return { assetId, name: asset?.sourcePath ? baseName(asset.sourcePath) : assetId, path };
  });
}

// Prepares a page for each item, one after the other. A refused photo is
// listed with the desktop's text and the others go on.
export async function preparePages(
  transport: Transport,
  items: readonly PrintItem[],
  settings: PrintSettings,
  onprogress: (p: PrintProgress) => void,
  stopped: () => boolean = () => false,
  unprintable: (item: PrintItem) => string = () => 'This photo has no local file to print.',
): Promise<{ pages: PreparedPage[]; failures: PrintFailure[] }> {
  const pages: PreparedPage[] = [];
  const failures: PrintFailure[] = [];
  onprogress({ stage: 'preparing', done: 0, total: items.length });
  for (let i = 0; i < items.length && !stopped(); i++) {
    const item = items[i];
    if (!item.path) failures.push({ assetId: item.assetId, name: item.name, message: unprintable(item) });
    else {
      try {
        const page = await transport.invoke<Omit<PreparedPage, 'assetId'>>('rapid_prepare_print_page', pageRequest(item.path, settings));
        pages.push({ assetId: item.assetId, path: page.path, outputBlob: page.outputBlob, width: page.width, height: page.height });
      } catch (error) {
        failures.push({ assetId: item.assetId, name: item.name, message: errorMessage(error) });
      }
    }
    onprogress({ stage: 'preparing', done: i + 1, total: items.length });
  }
  return { pages, failures };
}

// Sends prepared pages to the printer with the digests their preparation
// gave; the desktop refuses a page that changed since.
export async function printPages(
  transport: Transport,
  pages: readonly PreparedPage[],
  names: ReadonlyMap<string, string>,
  onprogress: (p: PrintProgress) => void,
  stopped: () => boolean = () => false,
): Promise<{ receipts: { assetId: string; receipt: string }[]; failures: PrintFailure[] }> {
  const receipts: { assetId: string; receipt: string }[] = [];
  const failures: PrintFailure[] = [];
  onprogress({ stage: 'printing', done: 0, total: pages.length });
  for (let i = 0; i < pages.length && !stopped(); i++) {
    const page = pages[i];
    try {
      const out = await transport.invoke<{ handler: string; receipt: string }>('rapid_print_file', { path: page.path, expectedBlob: page.outputBlob });
      receipts.push({ assetId: page.assetId, receipt: out?.receipt ?? '' });
    } catch (error) {
      failures.push({ assetId: page.assetId, name: names.get(page.assetId) ?? page.assetId, message: errorMessage(error) });
    }
    onprogress({ stage: 'printing', done: i + 1, total: pages.length });
  }
  return { receipts, failures };
}
