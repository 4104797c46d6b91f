/*
 * Rectangle arithmetic for crops and active areas, in unsigned coordinates with exclusive right
 * and bottom edges. Since a negative difference would wrap, the functions compare before they
 * subtract, except relative_to_master, which relies on its caller and a debug assertion. Camera
 * margins pass from rect_or_margins through rect_from_margins to rect_from_points, and an error
 * from either check is handed back to the caller.
 */
#include <algorithm>
#include <cassert>

#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw {

std::string rect_text(const Rect& r) {
  const auto s = [](std::size_t v) { return std::to_string(v); };
  return "Rect{" + s(r.x) + ":" + s(r.y) + ", " + s(r.width) + "x" + s(r.height) + ", LTRB=[" + s(r.x) + ", " + s(r.y) +
         ", " + s(r.x + r.width) + ", " + s(r.y + r.height) + "]}";
}

// Rectangles that merely touch count as disjoint and give the all-zero Rect, so callers test width
// or height.
Rect intersect_rects(const Rect& a, const Rect& b) {
  const std::size_t x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
  const std::size_t x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
  if (x2 > x1 && y2 > y1) return Rect{x1, y1, x2 - x1, y2 - y1};
  return Rect{};
}

RawResult<Rect> rect_from_points(std::size_t x1, std::size_t y1, std::size_t x2, std::size_t y2) {
  if (x1 > x2) return std::unexpected(RawDecodeError::failed("assertion failed: p1.x <= p2.x"));
  if (y1 > y2) return std::unexpected(RawDecodeError::failed("assertion failed: p1.y <= p2.y"));
  return Rect{x1, y1, x2 - x1, y2 - y1};
}

// Margins are left, top, right, bottom: {10, 20, 30, 40} on 100 x 200 gives 60 x 140 at (10, 20).
// Left and right margins that overlap are refused by rect_from_points.
RawResult<Rect> rect_from_margins(std::size_t width, std::size_t height, const Margins& m) {
  if (m[2] > width || m[3] > height) {
    return std::unexpected(RawDecodeError::failed("The margins " + std::to_string(m[2]) + " and " + std::to_string(m[3]) +
                                                  " are larger than the image of " + std::to_string(width) + " x " +
                                                  std::to_string(height) + "."));
  }
  return rect_from_points(m[0], m[1], width - m[2], height - m[3]);
}

// An existing rectangle wins unchecked. An empty optional means no crop is known, which is not an
// error.
RawResult<std::optional<Rect>> rect_or_margins(const std::optional<Rect>& existing, const Camera& camera,
                                               std::size_t width, std::size_t height) {
  if (existing) return existing;
  if (!camera.crop_area) return std::optional<Rect>{};
  auto rect = rect_from_margins(width, height, *camera.crop_area);
  if (!rect) return std::unexpected(rect.error());
  return std::optional<Rect>{*rect};
}

Rect relative_to_master(const Rect& r, const Rect& master) {
  // Callers pass a rectangle already intersected with the master.
  assert(r.x >= master.x && r.y >= master.y && r.width <= master.width && r.height <= master.height);
  return Rect{r.x - master.x, r.y - master.y, r.width, r.height};
}

}  // namespace ambrisa::raw
