#include <algorithm>
#include <cassert>

#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw {

std::string rect_text(const Rect& r) {
  const auto s = [](std::size_t v) { return std::to_string(v); };
  return "Rect{" + s(r.x) + ":" + s(r.y) + ", " + s(r.width) + "x" + s(r.height) + ", LTRB=[" + s(r.x) + ", " + s(r.y) +
         ", " + s(r.x + r.width) + ", " + s(r.y + r.height) + "]}";
}

Rect intersect_rects(const Rect& a, const Rect& b) {
  const std::size_t x1 = std::max(a.x, b.x), y1 = std::max(a.y, b.y);
  const std::size_t x2 = std::min(a.x + a.width, b.x + b.width), y2 = std::min(a.y + a.height, b.y + b.height);
  if (x2 > x1 && y2 > y1) return Rect{x1, y1, x2 - x1, y2 - y1};
  return Rect{};
}

Rect relative_to_master(const Rect& r, const Rect& master) {
  // Callers pass a rectangle already intersected with the master.
  assert(r.x >= master.x && r.y >= master.y && r.width <= master.width && r.height <= master.height);
  return Rect{r.x - master.x, r.y - master.y, r.width, r.height};
}

}  // namespace ambrisa::raw
