// Superpixel methods: blocks of photosites merged into one output pixel
// (2 x 2 four-colour blocks, 4 x 4 RGB blocks), and the X-Trans 6 x 6 block
// means spread over the block's pixels.
#include "demosaic_common.hpp"

namespace ambrisa::raw {

using namespace demosaic_detail;

namespace {

RawDecodeError planes_error(std::size_t channels, std::size_t given) {
  return RawDecodeError::failed("Demosaic for " + std::to_string(channels) + " channels needs " + std::to_string(channels) +
                                " color planes, but " + std::to_string(given) + " given");
}

}  // namespace

// Output plane k holds the photosite whose colour code is colors[k], so the plane order follows
// the caller's list and not the layout of the CFA. Values are picked, not averaged, and the result
// is half the region's size in both directions.
RawResult<FourArray> demosaic_superpixel_4ch(const PixelArrayF32& mosaic, const CFA& cfa,
                                             std::span<const std::uint8_t> colors, const Rect& region) {
  if (colors.size() != 4) return std::unexpected(planes_error(4, colors.size()));
  if (!region_inside(mosaic, region)) return std::unexpected(outside_error(region));
  // Clearing the lowest bit drops an odd last column or row, so a block never reads past the
  // region: 101 x 51 becomes 100 x 50 and yields 50 x 25 pixels.
  const Rect even{region.x, region.y, region.width & ~std::size_t{1}, region.height & ~std::size_t{1}};
  // The region may start at an odd photosite, so the pattern is moved to make position (0, 0) the
  // region's corner.
  const CFA shifted = shift_cfa_pattern(cfa, region.x, region.y);
  std::array<std::size_t, 4> pos{};
  for (std::size_t k = 0; k < 4; ++k) {
    // The colour's position inside the 2 x 2 block at the region's origin.
    bool found = false;
    // Position p counts row by row, p / 2 being the row and p % 2 the column, which must match the
    // order of block below: p = 2 is bottom[a]. The first match wins.
    for (std::size_t p = 0; p < 4 && !found; ++p) {
      if (shifted.color_at(p / 2, p % 2) == colors[k]) {
        pos[k] = p;
        found = true;
      }
    }
    if (!found) {
      return std::unexpected(RawDecodeError::failed("CFAColor " + std::to_string(colors[k]) + " is not included in CFA " + shifted.name));
    }
  }
  FourArray out = FourArray::zeros(even.width / 2, even.height / 2);
  // Each task writes one output row and the mosaic is only read, so no locking is needed.
  tbb::parallel_for(std::size_t{0}, out.height, [&](std::size_t j) {
    const float* top = mosaic.data.data() + (even.y + 2 * j) * mosaic.width;
    const float* bottom = top + mosaic.width;
    for (std::size_t i = 0; i < out.width; ++i) {
      const std::size_t a = even.x + 2 * i;
      const float block[4] = {top[a], top[a + 1], bottom[a], bottom[a + 1]};
      out.at(j, i) = {block[pos[0]], block[pos[1]], block[pos[2]], block[pos[3]]};
    }
  });
  return out;
}

// Averages the photosites of a 4 x 4 block per colour code. A 2 x 2 Bayer pattern gives 4 red, 8
// green and 4 blue samples per block. Only the number of colors is checked; the planes come out in
// code order 0, 1, 2. Rows and columns left over after the division by 4 are dropped.
RawResult<RgbArray> demosaic_superpixel_quarter(const PixelArrayF32& mosaic, const CFA& cfa,
                                                std::span<const std::uint8_t> colors, const Rect& region) {
  if (!is_rgb_pattern(cfa)) {
    return std::unexpected(RawDecodeError::failed("Demosaic for 3 channels requires RGB CFA pattern, but CFA " + cfa.name + " given"));
  }
  if (colors.size() != 3) return std::unexpected(planes_error(3, colors.size()));
  if (!region_inside(mosaic, region)) return std::unexpected(outside_error(region));
  const Colors shifted(cfa, region);
  RgbArray out = RgbArray::zeros(region.width / 4, region.height / 4);
  tbb::parallel_for(std::size_t{0}, out.height, [&](std::size_t j) {
    for (std::size_t i = 0; i < out.width; ++i) {
      std::array<float, 3> sum{};
      std::array<std::uint32_t, 3> count{};
      for (std::size_t dy = 0; dy < 4; ++dy) {
        const float* row = mosaic.data.data() + (region.y + 4 * j + dy) * mosaic.width + region.x + 4 * i;
        for (std::size_t dx = 0; dx < 4; ++dx) {
          // The lookup uses the place inside the block alone, so the pattern has to repeat every 4
          // photosites.
          const std::uint8_t c = shifted.at(dy, dx);
          if (c > 2) continue;
          sum[c] += row[dx];
          ++count[c];
        }
      }
      // A colour without samples in the block becomes 0 instead of a division by zero.
      for (std::size_t c = 0; c < 3; ++c) out.at(j, i)[c] = count[c] ? sum[c] / static_cast<float>(count[c]) : 0.0f;
    }
  });
  return out;
}

// Unlike the other two methods this keeps the area's size and returns no error: parts outside the
// mosaic and incomplete blocks at the right and bottom stay zero. With 20 usable columns, 3 blocks
// fill columns 0 to 17.
RgbArray xtrans_superpixel(const PixelArrayF32& mosaic, const CFA& cfa, const Rect& area) {
  // Comparing before subtracting keeps the unsigned difference from wrapping when the area starts
  // beyond the mosaic.
  const std::size_t uw = area.x < mosaic.width ? std::min(mosaic.width - area.x, area.width) : 0;
  const std::size_t uh = area.y < mosaic.height ? std::min(mosaic.height - area.y, area.height) : 0;
  RgbArray out = RgbArray::zeros(area.width, area.height);
  if (uw < 6 || uh < 6) return out;
  const Colors shifted(cfa, area);
  for (std::size_t by = 0; by < uh / 6; ++by) {
    for (std::size_t bx = 0; bx < uw / 6; ++bx) {
      std::array<float, 3> sum{};
      std::array<std::uint32_t, 3> count{};
      for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) {
          const std::size_t row = area.y + 6 * by + r, col = area.x + 6 * bx + c;
          const std::size_t index = row * mosaic.width + col;
          // The index test also covers a sample buffer shorter than width x height.
          if (row >= mosaic.height || col >= mosaic.width || index >= mosaic.data.size()) continue;
          const std::uint8_t color = shifted.at(r, c);
          if (color > 2) continue;
          sum[color] += mosaic.data[index];
          ++count[color];
        }
      }
      std::array<float, 3> mean{};
      for (std::size_t k = 0; k < 3; ++k) mean[k] = count[k] ? sum[k] / static_cast<float>(count[k]) : 0.0f;
      for (std::size_t r = 0; r < 6; ++r) {
        for (std::size_t c = 0; c < 6; ++c) out.at(6 * by + r, 6 * bx + c) = mean;
      }
    }
  }
  return out;
}

}  // namespace ambrisa::raw
