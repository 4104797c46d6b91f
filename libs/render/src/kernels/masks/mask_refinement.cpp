/*
 * Refines a mask in place: it grows or shrinks the shape, softens it, then applies contrast and
 * opacity. refine_mask softens with a box blur, while refine_mask_guided smooths along the colours
 * of a guide image and falls back to refine_mask when the guide does not fit. A mask whose size
 * does not match is left alone and reported as success. Cancellation is polled throughout and
 * returns an error, by which time the mask may be partly rewritten.
 */
#include "ambrisa/render/mask_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

using kernels::clamp01;
using Result = std::expected<void, std::string>;

Result canceled() { return std::unexpected(std::string(kExportCanceled)); }

// One line's window extreme over [k - r, k + r] with a monotonic queue,
// blended with the line by `blend`. Erosion treats the border as uncovered.
Result sliding_extreme_line(const std::vector<float>& in, std::vector<float>& out, std::int64_t r, float blend,
                            bool maximum, std::deque<std::size_t>& queue, const CancelToken* token) {
  const std::int64_t n = static_cast<std::int64_t>(in.size());
  // The queue is shared between lines to reuse its memory, so leftover indices must go first.
  queue.clear();
  // Equal values count as better, so the newer index replaces the older one and stays in the
  // window longer.
  auto better = [maximum](float a, float b) { return maximum ? a >= b : a <= b; };
  std::int64_t next = 0;  // next index to enter the window
  for (std::int64_t k = 0; k < n; ++k) {
    if (k % 4096 == 0 && cancelled(token)) return canceled();
    // Each index enters once and leaves at most once, which makes the cost independent of r. For
    // {0.2, 0.9, 0.4} with r = 1 and maximum, 0.9 evicts 0.2 at k = 0 and remains at the front for
    // k = 2.
    for (; next <= std::min(k + r, n - 1); ++next) {
      while (!queue.empty() && better(in[next], in[queue.back()])) queue.pop_back();
      queue.push_back(static_cast<std::size_t>(next));
    }
    while (static_cast<std::int64_t>(queue.front()) < k - r) queue.pop_front();
    float extreme = clamp01(in[queue.front()]);
    // Any window that reaches past either end erodes to 0, so a shrinking mask also pulls back
    // from the image border.
    if (!maximum && (k < r || k + r >= n)) extreme = 0.0f;
    out[k] = blend * extreme + (1 - blend) * clamp01(in[k]);
  }
  return {};
}

// Contrast around 0.5 and opacity.
Result contrast_and_opacity(std::span<float> mask, const MaskRefinement& m, const CancelToken* token) {
  // Edge scales contrast by 0.65 to 1.35, and the product is limited again: edge 1 with contrast 4
  // gives 5.4, cut to 4.
  const float k = std::clamp((1.0f + 0.35f * std::clamp(m.edge, -1.0f, 1.0f)) * std::clamp(m.contrast, 0.25f, 4.0f),
                             0.25f, 4.0f);
  const float o = clamp01(m.opacity);
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (i % 65536 == 0 && cancelled(token)) return canceled();
    // Opacity comes after the clamp, so it caps the result: 0.6 with k = 2 and o = 0.5 becomes 0.7
    // * 0.5 = 0.35.
    mask[i] = clamp01((mask[i] - 0.5f) * k + 0.5f) * o;
  }
  if (cancelled(token)) return canceled();
  return {};
}

bool sized(std::span<float> mask, std::uint32_t width, std::uint32_t height) {
  return width > 0 && height > 0 && mask.size() == std::size_t{width} * height;
}

}  // namespace

Result grow_shrink_mask(std::span<float> mask, std::uint32_t width, std::uint32_t height, float amount,
                        const CancelToken* token) {
  if (!std::isfinite(amount) || std::abs(amount) <= kernels::kNoEffect || mask.size() != std::size_t{width} * height) {
    return {};
  }
  // The radius is 2% of the shorter side, from 1 to 64 pixels: 1080 gives 22, and 4000 gives 64
  // instead of 80.
  const std::int64_t r =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(0.02f * std::min(width, height))), 1, 64);
  // The amount sets how strongly the result is mixed in, not how far it reaches. Its sign picks
  // growing or shrinking.
  const float blend = std::min(std::abs(amount), 1.0f);
  const bool dilate = amount > 0;
  std::deque<std::size_t> queue;
  std::vector<float> line, out;
  line.resize(width), out.resize(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (cancelled(token)) return canceled();
    std::copy_n(mask.begin() + std::size_t{y} * width, width, line.begin());
    if (auto done = sliding_extreme_line(line, out, r, blend, dilate, queue, token); !done) return done;
    std::copy(out.begin(), out.end(), mask.begin() + std::size_t{y} * width);
  }
  // The column pass reads what the row pass wrote, so the two line windows together cover a
  // square.
  line.resize(height), out.resize(height);
  for (std::uint32_t x = 0; x < width; ++x) {
    if (cancelled(token)) return canceled();
    for (std::uint32_t y = 0; y < height; ++y) line[y] = mask[std::size_t{y} * width + x];
    if (auto done = sliding_extreme_line(line, out, r, blend, dilate, queue, token); !done) return done;
    for (std::uint32_t y = 0; y < height; ++y) mask[std::size_t{y} * width + x] = out[y];
  }
  return {};
}

Result refine_mask(std::span<float> mask, std::uint32_t width, std::uint32_t height, const MaskRefinement& m,
                   const CancelToken* token) {
  if (cancelled(token)) return canceled();
  if (!sized(mask, width, height)) return {};
  if (auto grown = grow_shrink_mask(mask, width, height, m.edge_offset, token); !grown) return grown;
  // Feather 1 blurs with a radius of 8 pixels; below 0.0625 the radius rounds to 0 and the blur is
  // skipped.
  const std::int64_t radius = static_cast<std::int64_t>(std::round(clamp01(m.feather) * 8.0f));
  if (radius > 0) {
    const std::size_t columns = std::size_t{width} + 1;
    // A summed-area table with an extra zero row and column, so windows touching the top or left
    // edge need no special case. Doubles keep the large sums precise enough to subtract.
    std::vector<double> table(columns * (std::size_t{height} + 1), 0.0);
    for (std::uint32_t y = 0; y < height; ++y) {
      if (y % 32 == 0 && cancelled(token)) return canceled();
      double running = 0;
      for (std::uint32_t x = 0; x < width; ++x) {
        running += clamp01(mask[std::size_t{y} * width + x]);
        // Each cell holds the sum of all values above and to the left, its own pixel included: the
        // row so far plus the cell above.
        table[(y + 1) * columns + x + 1] = table[y * columns + x + 1] + running;
      }
    }
    for (std::int64_t y = 0; y < height; ++y) {
      if (y % 32 == 0 && cancelled(token)) return canceled();
      const std::int64_t y0 = std::max<std::int64_t>(y - radius, 0), y1 = std::min<std::int64_t>(y + radius + 1, height);
      for (std::int64_t x = 0; x < width; ++x) {
        const std::int64_t x0 = std::max<std::int64_t>(x - radius, 0), x1 = std::min<std::int64_t>(x + radius + 1, width);
        const double sum =
            table[y1 * columns + x1] - table[y0 * columns + x1] - table[y1 * columns + x0] + table[y0 * columns + x0];
        // Dividing by the clipped window area keeps borders from darkening: with radius 1 a corner
        // averages 4 pixels, not 9. Writing into the mask is fine because sums are read from the
        // table.
        mask[y * width + x] = static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
      }
    }
  }
  return contrast_and_opacity(mask, m, token);
}

Result refine_mask_guided(std::span<float> mask, std::uint32_t width, std::uint32_t height,
                          std::span<const float> guide, std::uint32_t guide_width, std::uint32_t guide_height,
                          const MaskRefinement& m, const CancelToken* token) {
  if (cancelled(token)) return canceled();
  if (!sized(mask, width, height)) return {};
  // The guide needs the same dimensions and four floats per pixel. This check must come before
  // grow_shrink_mask, since refine_mask applies the edge offset itself.
  if (guide_width != width || guide_height != height || guide.size() != mask.size() * 4) {
    return refine_mask(mask, width, height, m, token);
  }
  if (auto grown = grow_shrink_mask(mask, width, height, m.edge_offset, token); !grown) return grown;
  const int iterations = static_cast<int>(std::round(clamp01(m.feather) * 4.0f));
  if (iterations > 0) {
    // Each pass reads only current and writes only next, so the result does not depend on scan
    // order.
    std::vector<float> current(mask.size()), next(mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i) current[i] = clamp01(mask[i]);
    // Edge -1 gives 0, which makes all neighbours count equally and ignores the guide; 0 gives 12
    // and 1 gives 24.
    const float sharpness = (std::clamp(m.edge, -1.0f, 1.0f) + 1.0f) * 12.0f;
    const kernels::ClampedImage image{guide.data(), width, height};
    for (int it = 0; it < iterations; ++it) {
      for (std::int64_t y = 0; y < height; ++y) {
        if (y % 16 == 0 && cancelled(token)) return canceled();
        for (std::int64_t x = 0; x < width; ++x) {
          const float* p = image.at(x, y);
          const float yp = std::max(kernels::luminance(p[0], p[1], p[2]), 0.0f);
          float weighted = 1.5f * current[y * width + x], total = 1.5f;
          const std::int64_t neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
          for (const auto& nb : neighbours) {
            // At the border the missing neighbour becomes the pixel itself.
            const std::int64_t nx = std::clamp<std::int64_t>(nb[0], 0, width - 1);
            const std::int64_t ny = std::clamp<std::int64_t>(nb[1], 0, height - 1);
            const float* q = image.at(nx, ny);
            const float dl = std::abs(yp - std::max(kernels::luminance(q[0], q[1], q[2]), 0.0f));
            const float dc = std::sqrt(((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                        (p[2] - q[2]) * (p[2] - q[2])) /
                                       3.0f);
            // A larger guide difference means less influence: at edge 0, a difference of 0.1
            // weighs about 0.30. One of 0.5 would weigh about 0.002 and is raised to 0.05, so some
            // smoothing crosses even hard edges.
            const float w = std::clamp(std::exp(-std::max(dl, dc) * sharpness), 0.05f, 1.0f);
            weighted += w * current[ny * width + nx];
            total += w;
          }
          next[y * width + x] = clamp01(weighted / total);
        }
      }
      std::swap(current, next);
    }
    // After the last swap, current holds the newest pass.
    std::copy(current.begin(), current.end(), mask.begin());
  }
  return contrast_and_opacity(mask, m, token);
}

}  // namespace ambrisa::render
