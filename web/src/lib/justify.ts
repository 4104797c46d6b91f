// Justified rows: each row fills the width exactly and keeps every photo's
// aspect ratio; only the row height varies. The last row of a section keeps
// the target height instead of being stretched.

export interface JustifyOptions {
  width: number;
  targetHeight: number;
  gap: number;
  // A row is never taller than this many target heights (a lone portrait
  // in a wide window would otherwise fill the screen).
  maxScale?: number;
}

export interface RowItem {
  index: number;
  x: number;
  width: number;
}

export interface Row {
  height: number;
  items: RowItem[];
}

export const MIN_ASPECT = 0.25;
export const MAX_ASPECT = 4;

// Width over height as shown: orientations 5 to 8 turn the picture a quarter.
export function displayAspect(width: number | null, height: number | null, orientation: number | null = null): number {
  if (!width || !height || width <= 0 || height <= 0) return 1;
  const turned = orientation !== null && orientation >= 5 && orientation <= 8;
  const aspect = turned ? height / width : width / height;
  return Math.min(MAX_ASPECT, Math.max(MIN_ASPECT, aspect));
}

export function justifyRows(aspects: readonly number[], options: JustifyOptions): Row[] {
  const { width, targetHeight, gap } = options;
  const maxScale = options.maxScale ?? 1.6;
  const rows: Row[] = [];
  if (width <= 0 || aspects.length === 0) return rows;
  let start = 0;
  let sum = 0;
  const place = (from: number, to: number, height: number) => {
    const items: RowItem[] = [];
    let x = 0;
    for (let i = from; i < to; i++) {
      const w = aspects[i] * height;
      items.push({ index: i, x, width: w });
      x += w + gap;
    }
    // Round the edges so the row ends exactly at the width without gaps drifting.
    const full = height * sum + gap * (to - from - 1);
    if (full > width - 0.5) {
      const last = items[items.length - 1];
      last.width = Math.max(1, width - last.x);
    }
    rows.push({ height, items });
  };
  for (let i = 0; i < aspects.length; i++) {
    sum += aspects[i];
    const count = i - start + 1;
    const natural = sum * targetHeight + gap * (count - 1);
    if (natural >= width) {
      const height = Math.min((width - gap * (count - 1)) / sum, targetHeight * maxScale);
      place(start, i + 1, height);
      start = i + 1;
      sum = 0;
    }
  }
  if (start < aspects.length) {
    const count = aspects.length - start;
    // A short last row keeps the target height, but never overflows.
    const height = Math.min(targetHeight, (width - gap * (count - 1)) / sum);
    place(start, aspects.length, height);
  }
  return rows;
}

// The height a section of `count` photos will take before its photos are
// known: rows of average-aspect photos at the target height.
export function estimateHeight(count: number, options: JustifyOptions, averageAspect = 1.4): number {
  if (count <= 0 || options.width <= 0) return 0;
  const perRow = Math.max(1, Math.floor((options.width + options.gap) / (averageAspect * options.targetHeight + options.gap)));
  const rows = Math.ceil(count / perRow);
  return rows * options.targetHeight + (rows - 1) * options.gap;
}
