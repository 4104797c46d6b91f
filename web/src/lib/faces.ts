// Where to place an asset's thumbnail so that one face fills a square: the
// face box (normalised to the image) widened by a margin, centred.
import type { FaceCrop } from './records';

export interface Placement {
  width: number;
  height: number;
  left: number;
  top: number;
}

export function faceCropStyle(crop: FaceCrop, size: number, margin = 1.4): Placement {
  const pw = crop.pixelWidth && crop.pixelWidth > 0 ? crop.pixelWidth : 1;
  const ph = crop.pixelHeight && crop.pixelHeight > 0 ? crop.pixelHeight : 1;
  const boxW = Math.max(1e-6, (crop.right - crop.left) * pw);
  const boxH = Math.max(1e-6, (crop.bottom - crop.top) * ph);
  const side = Math.min(Math.max(boxW, boxH) * margin, Math.max(pw, ph));
  const k = size / side;
  const cx = ((crop.left + crop.right) / 2) * pw;
  const cy = ((crop.top + crop.bottom) / 2) * ph;
  return { width: pw * k, height: ph * k, left: size / 2 - cx * k, top: size / 2 - cy * k };
}
