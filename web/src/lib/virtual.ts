// Fixed-size rows for long lists (10k albums or tags): only the rows in view,
// plus a margin, are in the page.
export interface VirtualWindow {
  columns: number;
  first: number; // index of the first item shown
  last: number; // index after the last item shown
  top: number; // offset of the first shown row
  height: number; // height of the whole list
}

export function virtualWindow(count: number, width: number, minItemWidth: number, rowHeight: number, scrollTop: number, viewport: number, overscanRows = 3): VirtualWindow {
  const columns = Math.max(1, Math.floor(width / Math.max(1, minItemWidth)));
  const rows = Math.ceil(count / columns);
  const firstRow = Math.max(0, Math.floor(scrollTop / rowHeight) - overscanRows);
  const lastRow = Math.min(rows, Math.ceil((scrollTop + viewport) / rowHeight) + overscanRows);
  return { columns, first: firstRow * columns, last: Math.min(count, lastRow * columns), top: firstRow * rowHeight, height: rows * rowHeight };
}
