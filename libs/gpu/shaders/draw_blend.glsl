// Blend modes of draw layers and brush strokes, by their code: 0 normal (and
// any unknown code), 1 multiply, 2 screen, 3 overlay, 4 soft light, 5 add,
// 6 subtract; b is the underlying value, l the layer's.
float draw_blend(uint mode, float b, float l) {
  if (mode == 1u) return b * l;
  if (mode == 2u) return 1.0 - (1.0 - b) * (1.0 - l);
  if (mode == 3u) return b <= 0.5 ? 2.0 * b * l : 1.0 - 2.0 * (1.0 - b) * (1.0 - l);
  if (mode == 4u) return b + (2.0 * l - 1.0) * (sqrt(max(b, 0.0)) - b);
  if (mode == 5u) return b + l;
  if (mode == 6u) return b - l;
  return l;
}
