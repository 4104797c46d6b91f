// X-Trans (6 x 6) linear interpolation: green at red and blue sites from the
// green neighbours of the flatter direction, red and blue at green sites from
// their direct neighbours, then the missing one of red and blue from the
// diagonal green sites. Neighbours outside the region are never used, on any
// edge, so all four edges are treated alike.
#include <cmath>

#include "demosaic_common.hpp"

namespace ambrisa::raw {

using namespace demosaic_detail;

RgbArray demosaic_xtrans_linear(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& region) {
  const Colors colors(cfa, region);
  const std::size_t W = region.width, H = region.height;
  // The working image has a frame of two zero pixels on every side.
  const std::size_t QW = W + 4;
  RgbArray q = RgbArray::zeros(W + 4, H + 4);
  const auto Q = [&](std::ptrdiff_t y, std::ptrdiff_t x) -> std::array<float, 3>& {
    return q.data[static_cast<std::size_t>(y + 2) * QW + static_cast<std::size_t>(x + 2)];
  };
  if (W == 0 || H == 0 || !region_inside(mosaic, region)) return RgbArray::zeros(W, H);
  for (std::size_t y = 0; y < H; ++y) {
    const float* in = mosaic.data.data() + (region.y + y) * mosaic.width + region.x;
    for (std::size_t x = 0; x < W; ++x) {
      const std::uint8_t c = colors.at(y, x);
      if (c < 3) Q(y, x)[c] = in[x];
    }
  }
  const auto C = [&](std::size_t y, std::size_t x) { return colors.at(y, x); };
  // Green at red and blue sites.
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const std::uint8_t k = C(y, x);
      if (k != 0 && k != 2) continue;
      float hsum = 0, vsum = 0;
      unsigned hcount = 0, vcount = 0;
      if (x > 0 && C(y, x - 1) == 1) { hsum += Q(y, x - 1)[1]; ++hcount; }
      if (x + 1 < W && C(y, x + 1) == 1) { hsum += Q(y, x + 1)[1]; ++hcount; }
      if (y > 0 && C(y - 1, x) == 1) { vsum += Q(y - 1, x)[1]; ++vcount; }
      if (y + 1 < H && C(y + 1, x) == 1) { vsum += Q(y + 1, x)[1]; ++vcount; }
      const auto yy = static_cast<std::ptrdiff_t>(y), xx = static_cast<std::ptrdiff_t>(x);
      float green = 0.0f;
      if (hcount > 0 && vcount > 0) {
        const float dh = std::fabs(Q(yy, xx - 2)[k] - Q(yy, xx + 2)[k]);
        const float dv = std::fabs(Q(yy - 2, xx)[k] - Q(yy + 2, xx)[k]);
        if (std::fabs(dh - dv) < 0.001f) green = (hsum + vsum) / static_cast<float>(hcount + vcount);
        else if (dv > dh) green = hsum / static_cast<float>(hcount);
        else green = vsum / static_cast<float>(vcount);
      } else if (hcount > 0) {
        green = hsum / static_cast<float>(hcount);
      } else if (vcount > 0) {
        green = vsum / static_cast<float>(vcount);
      }
      Q(y, x)[1] = green;
    }
  }
  // Red and blue at green sites.
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      if (C(y, x) != 1) continue;
      float rsum = 0, bsum = 0;
      unsigned rcount = 0, bcount = 0;
      const auto visit = [&](std::size_t ny, std::size_t nx) {
        const std::uint8_t c = C(ny, nx);
        if (c == 0) { rsum += Q(ny, nx)[0]; ++rcount; }
        else if (c == 2) { bsum += Q(ny, nx)[2]; ++bcount; }
      };
      if (x > 0) visit(y, x - 1);
      if (x + 1 < W) visit(y, x + 1);
      if (y > 0) visit(y - 1, x);
      if (y + 1 < H) visit(y + 1, x);
      if (rcount > 0) Q(y, x)[0] = rsum / static_cast<float>(rcount);
      if (bcount > 0) Q(y, x)[2] = bsum / static_cast<float>(bcount);
    }
  }
  // The other colour at red and blue sites, from the diagonal green sites.
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) {
      const std::uint8_t k = C(y, x);
      if (k != 0 && k != 2) continue;
      float rsum = 0, bsum = 0;
      unsigned count = 0;
      const auto visit = [&](std::size_t ny, std::size_t nx) {
        if (C(ny, nx) != 1) return;
        rsum += Q(ny, nx)[0];
        bsum += Q(ny, nx)[2];
        ++count;
      };
      const bool up = y > 0, down = y + 1 < H, left = x > 0, right = x + 1 < W;
      if (up && left) visit(y - 1, x - 1);
      if (up && right) visit(y - 1, x + 1);
      if (down && left) visit(y + 1, x - 1);
      if (down && right) visit(y + 1, x + 1);
      if (count > 0) {
        if (k == 0) Q(y, x)[2] = bsum / static_cast<float>(count);
        else Q(y, x)[0] = rsum / static_cast<float>(count);
      }
    }
  }
  RgbArray out = RgbArray::zeros(W, H);
  for (std::size_t y = 0; y < H; ++y) {
    for (std::size_t x = 0; x < W; ++x) out.at(y, x) = Q(y, x);
  }
  return out;
}

}  // namespace ambrisa::raw
