/*
 * Turns normalised crop rectangles into pixel rectangles and applies crops, quarter turns and
 * flips to interleaved float rasters. The two crop functions share the edge clamping and the
 * saturating conversion but round in opposite directions, one outward and the other inward. The
 * raster functions return a new raster and copy whole pixels without interpolation, so sample
 * values do not change.
 */
#include "ambrisa/render/geometry_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

// Float to u32 with saturation (NaN -> 0).
std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

struct Edges {
  float left, top, right, bottom;
};

Edges clamped_edges(const NormalizedRect& r) {
  return {kernels::clamp01(r.x), kernels::clamp01(r.y), kernels::clamp01(r.x + r.width),
          kernels::clamp01(r.y + r.height)};
}

}  // namespace

// Floors the near edges and ceils the far ones, so partly covered pixels are kept: x 0.25 and
// width 0.5 on 10 pixels span 2.5 to 7.5 and give 2 to 8. The minimum size of 1 still yields to w
// - x, so a crop starting at the right edge has width 0.
PixelRect crop_rect_outward(const NormalizedRect& crop, std::uint32_t w, std::uint32_t h) {
  const Edges e = clamped_edges(crop);
  const std::uint32_t left = saturate_u32(std::floor(e.left * w)), top = saturate_u32(std::floor(e.top * h));
  const std::uint32_t right = saturate_u32(std::ceil(e.right * w)), bottom = saturate_u32(std::ceil(e.bottom * h));
  const std::uint32_t x = std::min(left, w), y = std::min(top, h);
  const std::uint32_t width = std::min(std::max<std::uint32_t>(1, right > left ? right - left : 0), w - x);
  const std::uint32_t height = std::min(std::max<std::uint32_t>(1, bottom > top ? bottom - top : 0), h - y);
  return {x, y, width, height};
}

// Rounds inward, so partly covered pixels are dropped: 2.5 to 7.5 gives 3 to 7.
std::expected<PixelRect, RapidError> constrained_crop_pixel_rect(const NormalizedRect& crop, std::uint32_t w,
                                                                 std::uint32_t h) {
  const Edges e = clamped_edges(crop);
  std::uint32_t left = saturate_u32(std::ceil(e.left * static_cast<float>(w)));
  std::uint32_t top = saturate_u32(std::ceil(e.top * static_cast<float>(h)));
  std::uint32_t right = saturate_u32(std::floor(e.right * static_cast<float>(w)));
  std::uint32_t bottom = saturate_u32(std::floor(e.bottom * static_cast<float>(h)));
  // Pulling the start back to the last pixel leaves room for a one-pixel result, so the error
  // below is reached just for a zero width or height.
  left = std::min(left, w > 0 ? w - 1 : 0);
  top = std::min(top, h > 0 ? h - 1 : 0);
  right = std::min(w, std::max(left + 1, right));
  bottom = std::min(h, std::max(top + 1, bottom));
  if (right <= left || bottom <= top) return std::unexpected(RapidError::preview("constrained crop has no visible pixels"));
  return PixelRect{left, top, right - left, bottom - top};
}

// The rectangle must lie inside the raster, because rows are copied straight from computed
// offsets.
Raster crop_raster(const Raster& r, const PixelRect& rect) {
  Raster out{rect.width, rect.height, r.channels, {}};
  out.values.reserve(std::size_t{rect.width} * rect.height * r.channels);
  for (std::uint32_t y = rect.y; y < rect.y + rect.height; ++y) {
    const auto first = r.values.begin() + (std::size_t{y} * r.width + rect.x) * r.channels;
    out.values.insert(out.values.end(), first, first + std::size_t{rect.width} * r.channels);
  }
  return out;
}

Raster quarter_turns(const Raster& r, std::int32_t turns) {
  // Masking gives the turn count modulo 4 for negative values too: -1 becomes 3.
  const int t = turns & 3;
  if (t == 0) return r;
  const bool swap = t % 2 == 1;
  Raster out{swap ? r.height : r.width, swap ? r.width : r.height, r.channels, std::vector<float>(r.values.size())};
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      std::uint32_t ox, oy;
      if (t == 1) {  // 90 degrees clockwise
        ox = r.height - 1 - y, oy = x;
      } else if (t == 2) {
        ox = r.width - 1 - x, oy = r.height - 1 - y;
      } else {  // 270 degrees clockwise
        ox = y, oy = r.width - 1 - x;
      }
      std::copy_n(r.values.begin() + (std::size_t{y} * r.width + x) * r.channels, r.channels,
                  out.values.begin() + (std::size_t{oy} * out.width + ox) * r.channels);
    }
  }
  return out;
}

Raster flip_raster(const Raster& r, bool horizontal, bool vertical) {
  // The copy supplies the size; pixels are read from r, so mirrored writes never overwrite a value
  // still to be read.
  Raster out = r;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const std::uint32_t sy = vertical ? r.height - 1 - y : y;
    for (std::uint32_t x = 0; x < r.width; ++x) {
      const std::uint32_t sx = horizontal ? r.width - 1 - x : x;
      std::copy_n(r.values.begin() + (std::size_t{sy} * r.width + sx) * r.channels, r.channels,
                  out.values.begin() + (std::size_t{y} * r.width + x) * r.channels);
    }
  }
  return out;
}

std::optional<std::int32_t> quarter_turns_of(float degrees) {
  const float t = std::round(degrees / 90.0f);
  // NaN fails this comparison and passes on to the next line, which reads it as 0 turns. 450 gives
  // t = 5 and, after masking, 1.
  if (std::abs(degrees - 90.0f * t) > 0.01f) return std::nullopt;
  if (std::isnan(t)) return 0;
  if (t >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max() & 3;
  if (t <= -2147483648.0f) return 0;
  return static_cast<std::int32_t>(t) & 3;
}

}  // namespace ambrisa::render
