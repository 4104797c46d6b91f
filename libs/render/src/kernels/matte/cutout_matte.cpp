/*
 * Works on float images with four channels per pixel and a matte holding one value per pixel. One
 * entry point rewrites the colours of partly covered pixels by estimating the background mixed
 * into them and taking it out; the other multiplies the matte into alpha. Both return false for
 * input they refuse and an error when cancelled. The colour step takes coverage as matte times
 * alpha, so it has to run before the matte is multiplied in, or the matte would count twice.
 */
#include "ambrisa/render/cutout_matte.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <utility>

#include "ambrisa/render/mask_refinement.hpp"
#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::clamp01;
using Result = std::expected<bool, std::string>;

// Half-width of the search window in pixels: 4 gives 9 by 9, so at most nine row copies are held
// at once.
constexpr std::int64_t kReach = 4;

Result canceled() { return std::unexpected(std::string(kExportCanceled)); }

// Widening to size_t keeps the pixel count from wrapping at 32 bits. Refusing empty images keeps
// the limits width - 1 and height - 1 at zero or above.
bool matte_fits(const ImageView& image, std::span<const float> matte) {
  return image.width > 0 && image.height > 0 && matte.size() == std::size_t{image.width} * image.height &&
         image.pixels.size() == matte.size() * 4 &&
         std::all_of(matte.begin(), matte.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// The range is half open and unchecked. With width 100, row 2 and start 5 the copy begins at float
// 820.
std::vector<float> copy_image_row(const ImageView& image, std::uint32_t row, std::uint32_t start, std::uint32_t end) {
  const auto first = image.pixels.begin() + (std::size_t{row} * image.width + start) * 4;
  return std::vector<float>(first, first + std::size_t{end - start} * 4);
}

Result decontaminate_edge_colors(ImageView image, std::span<const float> matte, float amount,
                                 const CancelToken* token) {
  if (cancelled(token)) return canceled();
  if (!std::isfinite(amount) || amount < 0.0f || amount > 1.0f || !matte_fits(image, matte)) return false;
  if (amount <= kernels::kNoEffect) return true;
  const std::int64_t width = image.width, height = image.height;
  // The image is edited in place, so neighbours are read from these copies; otherwise already
  // corrected rows would feed into later estimates.
  std::deque<std::pair<std::int64_t, std::vector<float>>> rows;  // unchanged copies, by row index
  auto cached = [&](std::int64_t x, std::int64_t y) -> const float* {
    for (const auto& [index, row] : rows) {
      if (index == y) return &row[x * 4];
    }
    return nullptr;  // not reached: the window is always cached
  };
  for (std::int64_t y = 0; y < height; ++y) {
    if (y % 8 == 0 && cancelled(token)) return canceled();
    const std::int64_t top = std::max<std::int64_t>(y - kReach, 0), bottom = std::min(y + kReach, height - 1);
    while (!rows.empty() && rows.front().first < top) rows.pop_front();
    // Rows enter the window before they are edited. At y = 10 the window is 6 to 14: row 5 has
    // been dropped and just row 14 is copied.
    for (std::int64_t r = rows.empty() ? top : rows.back().first + 1; r <= bottom; ++r) {
      rows.emplace_back(r, copy_image_row(image, static_cast<std::uint32_t>(r), 0, image.width));
    }
    for (std::int64_t x = 0; x < width; ++x) {
      const float* c = cached(x, y);
      const float coverage = clamp01(clamp01(matte[y * width + x]) * c[3]);
      // The negated test also skips a NaN coverage, and the 0.05 floor limits the later division
      // to a gain of 20.
      if (!(coverage >= 0.05f && coverage < 0.995f) || !std::isfinite(c[0]) || !std::isfinite(c[1]) ||
          !std::isfinite(c[2])) {
        continue;
      }
      std::int64_t best = -1;
      float sum[3] = {0, 0, 0};
      int count = 0;
      for (std::int64_t dy = -kReach; dy <= kReach; ++dy) {
        for (std::int64_t dx = -kReach; dx <= kReach; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const std::int64_t sx = std::clamp<std::int64_t>(x + dx, 0, width - 1);
          const std::int64_t sy = std::clamp<std::int64_t>(y + dy, 0, height - 1);
          const float* s = cached(sx, sy);
          if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2]) || !std::isfinite(s[3])) continue;
          if (clamp01(s[3]) * clamp01(matte[sy * width + sx]) > 0.02f) continue;
          const std::int64_t distance = dx * dx + dy * dy;
          // Averages just the candidates at the smallest squared distance. For distances 4, 2, 2
          // the first sum is discarded and count ends at 2.
          if (best >= 0 && distance > best) continue;
          if (best < 0 || distance < best) {
            best = distance;
            sum[0] = sum[1] = sum[2] = 0;
            count = 0;
          }
          sum[0] += s[0], sum[1] += s[1], sum[2] += s[2];
          ++count;
        }
      }
      if (count == 0) continue;
      // Fades the correction out at both ends of the coverage range. At coverage 0.125 and amount
      // 1, k is 0.5.
      const float k = (1.0f - kernels::smoothstep(0.9f, 1.0f, coverage)) * kernels::smoothstep(0.05f, 0.2f, coverage) *
                      amount;
      if (k <= kernels::kNoEffect) continue;
      float* out = &image.pixels[(y * width + x) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        const float background = sum[ch] / static_cast<float>(count);
        // Solves c = coverage * F + (1 - coverage) * B for F. With c 0.6, coverage 0.5 and
        // background 0.8, F is 0.4.
        const float foreground = clamp01((c[ch] - (1.0f - coverage) * background) / coverage);
        out[ch] = c[ch] + k * (foreground - c[ch]);
      }
    }
  }
  if (cancelled(token)) return canceled();
  return true;
}

Result apply_matte_to_alpha(ImageView image, std::span<const float> matte, const CancelToken* token) {
  if (cancelled(token)) return canceled();
  if (!matte_fits(image, matte)) return false;
  // A full scan before the first write, so a refused image is left unchanged. Cancelling in the
  // loop below can leave alpha partly multiplied.
  for (std::size_t i = 0; i < matte.size(); ++i) {
    if (!std::isfinite(image.pixels[i * 4 + 3])) return false;
  }
  for (std::size_t i = 0; i < matte.size(); ++i) {
    if (i % 65536 == 0 && cancelled(token)) return canceled();
    float& alpha = image.pixels[i * 4 + 3];
    alpha = clamp01(clamp01(matte[i]) * alpha);
  }
  if (cancelled(token)) return canceled();
  return true;
}

}  // namespace ambrisa::render
