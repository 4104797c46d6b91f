#pragma once
// Shared pieces of the demosaicing methods.
#include <tbb/parallel_for.h>

#include "ambrisa/raw/demosaic.hpp"

namespace ambrisa::raw::demosaic_detail {

// The pattern's colour at a position, the pattern shifted to the region's origin.
struct Colors {
  CFA cfa;
  Colors(const CFA& pattern, const Rect& region) : cfa(shift_cfa_pattern(pattern, region.x, region.y)) {}
  std::uint8_t at(std::size_t y, std::size_t x) const { return cfa.color_at(y, x); }
};

// The region's samples as a one-float-per-pixel array of its own size.
inline PixelArrayF32 cut_region(const PixelArrayF32& mosaic, const Rect& region) {
  PixelArrayF32 out{std::vector<float>(region.width * region.height), region.width, region.height, true};
  tbb::parallel_for(std::size_t{0}, region.height, [&](std::size_t y) {
    const float* in = mosaic.data.data() + (region.y + y) * mosaic.width + region.x;
    std::copy_n(in, region.width, out.data.data() + y * region.width);
  });
  return out;
}

// Whether the region lies inside the mosaic.
inline bool region_inside(const PixelArrayF32& mosaic, const Rect& region) {
  return region.x + region.width <= mosaic.width && region.y + region.height <= mosaic.height &&
         mosaic.data.size() >= mosaic.width * mosaic.height;
}

inline RawDecodeError outside_error(const Rect& region) {
  return RawDecodeError::failed("The region " + rect_text(region) + " does not lie inside the mosaic.");
}

// Output channel per colour index (255: none), from the plane colour list.
inline std::array<std::uint8_t, 256> channel_map(std::span<const std::uint8_t> colors) {
  std::array<std::uint8_t, 256> map;
  map.fill(255);
  for (std::size_t k = 0; k < colors.size() && k < 4; ++k) map[colors[k]] = static_cast<std::uint8_t>(k);
  return map;
}

}  // namespace ambrisa::raw::demosaic_detail
