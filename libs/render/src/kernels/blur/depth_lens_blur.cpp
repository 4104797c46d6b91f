/*
 * Blurs an RGBA image with a box that grows with each pixel's distance from the focus depth. The
 * image is handled in bands of rows; each band builds a summed-area table over its rows plus a
 * margin, from which the mean of a box of whatever size takes four lookups. The spread of depths
 * inside the box then decides how much of the blur is kept, which holds back bleeding across depth
 * edges. Reads come from the input and writes go to a copy, so finished bands do not affect later
 * ones.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "ambrisa/render/lens_blur.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

constexpr std::uint32_t kBandRows = 128;
constexpr std::size_t kChannels = 6;  // r*a, g*a, b*a, a, d, d^2

// Float to a 32-bit integer with saturation (NaN -> 0).
std::int64_t saturate_i32(float v) {
  // 2147483520 is the largest float below 2^31, so values from there up are pinned to the int32
  // maximum. The int64 result leaves headroom for the sums made with it later.
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(v);
}

// Cell (row, column) holds the six channel totals of the band's pixels above that row and left of
// that column. Row 0 and column 0 stay zero, so boxes touching an edge need no special case.
struct BandTable {
  std::size_t columns;  // width + 1
  std::vector<float> cells;
  const float* at(std::size_t row, std::size_t column) const { return &cells[(row * columns + column) * kChannels]; }
};

}  // namespace

std::expected<std::vector<float>, RapidError> apply_depth_lens_blur(std::span<const float> pixels,
                                                                    std::span<const float> depth,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    float focus_depth, float radius, float feather,
                                                                    float bokeh, const CancelToken* token) {
  const std::size_t count = std::size_t{width} * height;
  if (pixels.size() != count * 4 || depth.size() != count) {
    return std::unexpected(RapidError::preview("depth lens blur dimensions do not match the render frame"));
  }
  std::vector<float> out(pixels.begin(), pixels.end());
  if (radius <= kernels::kNoEffect) return out;

  // Largest blur step in pixels, 1/256 of the longer side at full radius: 4000 x 3000 with radius
  // 1 gives 15.625, rounded up to 16.
  const std::int64_t t = saturate_i32(std::ceil(static_cast<float>(std::max(width, height)) * std::min(radius, 1.0f) *
                                                0.00390625f));
  // 1.25 is the highest value `scale` can take, so the margin covers the tallest box. With t = 16
  // it is 20 rows, and boxes get cut at the image's own edges, not at the band's.
  const std::int64_t margin = std::max<std::int64_t>(saturate_i32(std::ceil(1.25f * static_cast<float>(t))), 0);
  const float falloff = std::min(std::max(feather, 0.01f), 1.0f);
  const float scale = 0.75f + 0.5f * std::min(std::max(bokeh, 0.0f), 1.0f);
  const std::size_t columns = std::size_t{width} + 1;

  for (std::uint32_t y0 = 0; y0 < height; y0 += kBandRows) {
    const std::uint32_t y1 = std::min(y0 + kBandRows, height);
    const std::uint32_t r0 = static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{y0} - margin, 0));
    const std::uint32_t r1 = static_cast<std::uint32_t>(std::min<std::int64_t>(std::int64_t{y1} + margin, height));
    const std::size_t rows = std::size_t{r1 - r0} + 1;
    if (rows > std::numeric_limits<std::size_t>::max() / columns / kChannels) {
      return std::unexpected(RapidError::preview("depth blur tile size overflow"));
    }
    BandTable table{columns, {}};
    try {
      table.cells.assign(rows * columns * kChannels, 0.0f);
    } catch (const std::bad_alloc&) {
      return std::unexpected(RapidError::preview("not enough memory for depth blur tile"));
    }
    for (std::uint32_t r = r0; r < r1; ++r) {
      if (cancelled(token)) return std::unexpected(RapidError::cancelled());
      float running[kChannels] = {0, 0, 0, 0, 0, 0};
      const std::size_t row = r - r0 + 1;
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t i = std::size_t{r} * width + x;
        const float a = kernels::clamp01(pixels[i * 4 + 3]);
        const float d = kernels::clamp01(depth[i]);
        // Colour is weighted by alpha so that transparent pixels do not tint their neighbours; the
        // weight is divided out again after averaging.
        const float values[kChannels] = {pixels[i * 4] * a, pixels[i * 4 + 1] * a, pixels[i * 4 + 2] * a, a, d, d * d};
        float* cell = &table.cells[(row * columns + x + 1) * kChannels];
        const float* above = table.at(row - 1, x + 1);
        for (std::size_t c = 0; c < kChannels; ++c) {
          running[c] += values[c];
          cell[c] = above[c] + running[c];
        }
      }
    }
    for (std::uint32_t y = y0; y < y1; ++y) {
      if (cancelled(token)) return std::unexpected(RapidError::cancelled());
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t i = std::size_t{y} * width + x;
        // With a depth 0.25 away from focus, falloff 0.5 and t = 16, w is 8. A NaN depth gives 0,
        // and such pixels keep their copied value.
        const std::int64_t w = saturate_i32(
            std::round(std::min(std::abs(depth[i] - focus_depth) / falloff, 1.0f) * static_cast<float>(t)));
        if (w <= 0) continue;
        const float scaled = std::round(static_cast<float>(w) * scale);
        const std::int64_t h = (std::isnan(scaled) || scaled < 2.0f) ? 1 : static_cast<std::int64_t>(scaled);
        // The box is half-open: x = 10 and h = 2 give columns 8 up to but excluding 13, five in
        // total.
        const std::int64_t xa = std::max<std::int64_t>(x - h, 0), xb = std::min<std::int64_t>(x + h + 1, width);
        const std::int64_t ya = std::max<std::int64_t>(std::int64_t{y} - h, r0);
        const std::int64_t yb = std::min<std::int64_t>(std::int64_t{y} + h + 1, r1);
        const float area = static_cast<float>(std::max<std::int64_t>((xb - xa) * (yb - ya), 1));
        float sum[kChannels];
        const float* s11 = table.at(yb - r0, xb);
        const float* s01 = table.at(ya - r0, xb);
        const float* s10 = table.at(yb - r0, xa);
        const float* s00 = table.at(ya - r0, xa);
        for (std::size_t c = 0; c < kChannels; ++c) sum[c] = s11[c] - s01[c] - s10[c] + s00[c];
        const float mean_alpha = sum[3] / area;
        const float mean_depth = sum[4] / area;
        // Standard deviation of depth in the box; the max absorbs small negative variances from
        // rounding. Half the box at 0.2 and half at 0.8 gives 0.3, above the 0.2 limit, so k is 0
        // and the pixel stays sharp.
        const float sigma = std::sqrt(std::max(sum[5] / area - mean_depth * mean_depth, 0.0f));
        const float k = 1.0f - kernels::smoothstep(0.035f, 0.2f, sigma);
        for (int c = 0; c < 3; ++c) {
          const float blurred = mean_alpha > kernels::kNoEffect ? (sum[c] / area) / mean_alpha : 0.0f;
          const float p = pixels[i * 4 + c];
          out[i * 4 + c] = p + (blurred - p) * k;
        }
        const float pa = pixels[i * 4 + 3];
        out[i * 4 + 3] = pa + (mean_alpha - pa) * k;
      }
    }
  }
  return out;
}

}  // namespace ambrisa::render
