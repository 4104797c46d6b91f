import { describe, expect, it } from 'vitest';
import { displayAspect, estimateHeight, justifyRows } from '../../src/lib/justify';

const opts = { width: 1000, targetHeight: 200, gap: 4 };

function rowWidth(row: { items: { x: number; width: number }[] }): number {
  const last = row.items[row.items.length - 1];
  return last.x + last.width;
}

describe('justifyRows', () => {
  it('fills every full row to the exact width and keeps each aspect ratio', () => {
    const aspects = [1.5, 0.67, 1.33, 1, 2.5, 1.5, 0.75, 1.78, 1.33, 1.5, 1];
    const rows = justifyRows(aspects, opts);
    expect(rows.flatMap((r) => r.items.map((i) => i.index))).toEqual(aspects.map((_, i) => i));
    for (const row of rows.slice(0, -1)) {
      expect(rowWidth(row)).toBeCloseTo(1000, 6);
      for (const item of row.items.slice(0, -1)) expect(item.width / row.height).toBeCloseTo(aspects[item.index], 6);
      // gaps between neighbours stay the gap
      row.items.slice(1).forEach((item, k) => expect(item.x - (row.items[k].x + row.items[k].width)).toBeCloseTo(4, 6));
    }
  });

  it.each([
    // aspects, photos per row, height of the last row
    [[1, 1], [2], 200], // too few to fill: the target height, not stretched
    [[4, 4, 4], [2, 1], 200], // two panoramas fill a row; the third starts the next
    [[1.5, 1.5, 1.5, 1.5], [4], (1000 - 12) / 6], // exactly full at a lower height
    [[0.25], [1], 200],
  ] as [number[], number[], number][])('lays out %j as rows of %j', (aspects, sizes, lastHeight) => {
    const rows = justifyRows(aspects, opts);
    expect(rows.map((r) => r.items.length)).toEqual(sizes);
    expect(rows[rows.length - 1].height).toBeCloseTo(lastHeight, 6);
  });

  it('never makes a row taller than the cap, even for one portrait in a wide window', () => {
    const rows = justifyRows([0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25], { width: 1000, targetHeight: 200, gap: 4, maxScale: 1.2 });
    for (const row of rows) expect(row.height).toBeLessThanOrEqual(240 + 1e-9);
  });

  it('gives nothing for no width or no photos', () => {
    expect(justifyRows([], opts)).toEqual([]);
    expect(justifyRows([1, 2], { ...opts, width: 0 })).toEqual([]);
  });

  it('a last row never overflows the width', () => {
    const rows = justifyRows([4, 4, 4], { width: 500, targetHeight: 200, gap: 4 });
    for (const row of rows) expect(rowWidth(row)).toBeLessThanOrEqual(500 + 1e-6);
  });
});

describe('displayAspect', () => {
  it.each([
    [4000, 3000, null, 4000 / 3000],
    [4000, 3000, 6, 3000 / 4000], // turned a quarter
    [4000, 3000, 3, 4000 / 3000], // upside down keeps the shape
    [null, 3000, null, 1],
    [0, 0, null, 1],
    [100000, 10, null, 4], // panoramas are clamped
    [10, 100000, null, 0.25],
  ] as [number | null, number | null, number | null, number][])('%s x %s orientation %s', (w, h, o, want) => {
    expect(displayAspect(w, h, o)).toBeCloseTo(want, 9);
  });
});

describe('estimateHeight', () => {
  it('grows with the count and is zero for none', () => {
    expect(estimateHeight(0, opts)).toBe(0);
    expect(estimateHeight(1, opts)).toBe(200);
    expect(estimateHeight(1000, opts)).toBeGreaterThan(estimateHeight(100, opts));
  });
});
