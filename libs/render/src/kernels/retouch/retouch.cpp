/*
 * Repairs a spot in an RGBA float image in place, either by blending in pixels from another point
 * or by filling the spot from its surroundings. The entry point checks the buffers and picks the
 * path by mode. Both paths copy the regions they need before writing, so the pixels they read are
 * not disturbed by their own output. The strength at each pixel comes from a feathered disk or,
 * when cloning or healing, from an optional mask. Only the three colour channels change; alpha
 * stays as it was.
 */
#include "ambrisa/render/retouch.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

struct Box {
  std::int64_t x0, y0, x1, y1;  // exclusive upper ends
  std::int64_t width() const { return x1 - x0; }
  std::int64_t height() const { return y1 - y0; }
};

// A box wholly outside the image collapses to zero size: x from 120 to 130 in a width of 100
// becomes 100 to 100.
Box clip(Box b, std::int64_t width, std::int64_t height) {
  return {std::clamp<std::int64_t>(b.x0, 0, width), std::clamp<std::int64_t>(b.y0, 0, height),
          std::clamp<std::int64_t>(b.x1, 0, width), std::clamp<std::int64_t>(b.y1, 0, height)};
}

// The box must already lie inside the image, since nothing here checks its bounds.
RgbaImage copy_region(const RgbaImage& image, const Box& b) {
  RgbaImage out{static_cast<std::uint32_t>(b.width()), static_cast<std::uint32_t>(b.height()), {}};
  out.pixels.reserve(std::size_t(b.width() * b.height() * 4));
  for (std::int64_t y = b.y0; y < b.y1; ++y) {
    const auto first = image.pixels.begin() + (y * image.width + b.x0) * 4;
    out.pixels.insert(out.pixels.end(), first, first + b.width() * 4);
  }
  return out;
}

// rho is the distance from the centre in radii, so 1 is the rim. Feather is the share of the
// radius over which the weight ramps up: with feather 0.5 and opacity 0.8, rho 0.75 gives 0.25 /
// 0.5 * 0.8 = 0.4. Zero feather makes a hard edge.
float disk_weight(float rho, const Retouch& r) {
  const float t = kernels::clamp01(1.0f - rho);
  if (r.feather > 0.0f) return std::min(t / r.feather, 1.0f) * r.opacity;
  return t > 0.0f ? r.opacity : 0.0f;
}

// Follows the same ramp with the mask value in place of the distance inwards from the rim, so with
// feather 0.5 a mask value of 0.5 already gives full opacity.
float mask_weight(float m, const Retouch& r) {
  m = kernels::clamp01(m);
  if (r.feather > 0.0f) return std::min(std::max(m / r.feather, 0.0f), 1.0f) * r.opacity;
  return m > 0.0f ? r.opacity : 0.0f;
}

// o + alpha (n - o) per colour channel; a channel that is not finite keeps o.
void blend_into(float* target, const float* old, const float* colour, float alpha) {
  for (int c = 0; c < 3; ++c) {
    const float v = old[c] + alpha * (colour[c] - old[c]);
    target[c] = std::isfinite(v) ? v : old[c];
  }
}

void clone_or_heal(RgbaImage& image, const Retouch& r, std::optional<std::span<const float>> mask) {
  const std::int64_t w = image.width, h = image.height;
  const float shorter = static_cast<float>(std::min(w, h));
  // Radii are fractions of the shorter image side and at least one pixel; without radius_y the
  // disk is a circle.
  const float rx = std::max(1.0f, r.radius * shorter), ry = std::max(1.0f, r.radius_y.value_or(r.radius) * shorter);
  // Points are fractions of the width and height, so 0.5 in a 4000-pixel width is 2000.
  const float tcx = r.target_point[0] * w, tcy = r.target_point[1] * h;
  const float scx = r.source_point[0] * w, scy = r.source_point[1] * h;
  Box box{};
  std::int64_t margin = 2;
  if (mask) {
    // Starts inside out so that the first pixel above the threshold sets all four edges. If none
    // is found, x1 stays at 0 and the function returns with the image untouched.
    box = {w, h, 0, 0};
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        if ((*mask)[y * w + x] > kernels::kNoEffect) {
          box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
        }
      }
    }
    if (box.x1 <= box.x0) return;
  } else {
    auto low = [](float v) { return std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(v)), 0); };
    auto high = [](float v, std::int64_t size) {
      return std::min<std::int64_t>(size, std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(v + 1.0f)), 0));
    };
    // Without a mask the box covers just the pixels around the target centre, and the margin then
    // grows it to hold the disk. Radii of 10.4 and 6 give a margin of 11 + 2 = 13.
    box = {low(tcx), low(tcy), high(tcx, w), high(tcy, h)};
    margin = std::max(static_cast<std::int64_t>(std::ceil(rx)), static_cast<std::int64_t>(std::ceil(ry))) + 2;
  }
  const Box target = clip({box.x0 - margin, box.y0 - margin, box.x1 + margin, box.y1 + margin}, w, h);
  const float shift_x = scx - tcx, shift_y = scy - tcy;
  // The same region moved by the offset between the two points, rounded outwards so that
  // fractional offsets lose no pixels.
  Box source = clip({static_cast<std::int64_t>(std::floor(box.x0 + shift_x - margin)),
                     static_cast<std::int64_t>(std::floor(box.y0 + shift_y - margin)),
                     static_cast<std::int64_t>(std::ceil(box.x1 + shift_x + margin)),
                     static_cast<std::int64_t>(std::ceil(box.y1 + shift_y + margin))},
                    w, h);
  // A source region beyond the image clips to nothing, so one column or row at the nearest edge is
  // kept for the sampler to read. At width 100, an empty range at 100 becomes 99 to 100.
  if (source.width() < 1) source.x0 = std::min(source.x0, w - 1), source.x1 = source.x0 + 1;
  if (source.height() < 1) source.y0 = std::min(source.y0, h - 1), source.y1 = source.y0 + 1;
  if (target.width() < 1 || target.height() < 1) return;
  // Both copies must be taken before the loop below writes to the image, because source and target
  // may overlap.
  const RgbaImage target_copy = copy_region(image, target);
  const RgbaImage source_copy = copy_region(image, source);
  // Healing moves the source colours by the difference between the two centre samples: 0.6 at the
  // target and 0.4 at the source adds 0.2 to each sample in that channel. Cloning leaves the shift
  // at zero.
  std::array<float, 4> shift{0, 0, 0, 0};
  if (r.mode == RetouchMode::Heal) {
    const auto cs = sample_rgba_bilinear_clamped(source_copy, scx - source.x0, scy - source.y0);
    const auto ct = sample_rgba_bilinear_clamped(target_copy, tcx - target.x0, tcy - target.y0);
    for (int c = 0; c < 3; ++c) shift[c] = ct[c] - cs[c];
  }
  for (std::int64_t y = target.y0; y < target.y1; ++y) {
    for (std::int64_t x = target.x0; x < target.x1; ++x) {
      const float dx = static_cast<float>(x) - tcx, dy = static_cast<float>(y) - tcy;
      const float alpha = mask ? mask_weight((*mask)[y * w + x], r)
                               : disk_weight(std::sqrt((dx / rx) * (dx / rx) + (dy / ry) * (dy / ry)), r);
      // Written as a negated test so that a NaN weight is skipped too.
      if (!(alpha > 0.0f)) continue;
      // Takes the point at the same offset from the source centre as this pixel has from the
      // target centre, in the coordinates of the copied region.
      auto s = sample_rgba_bilinear_clamped(source_copy, dx + scx - source.x0, dy + scy - source.y0);
      for (int c = 0; c < 3; ++c) s[c] += shift[c];
      const float* old = &target_copy.pixels[((y - target.y0) * target.width() + (x - target.x0)) * 4];
      blend_into(&image.pixels[(y * w + x) * 4], old, s.data(), alpha);
    }
  }
}

// Fills the disk from its rim inwards with averages of neighbouring colours, then blends the
// filled patch over the image. The source point plays no part.
void content_aware(RgbaImage& image, const Retouch& r) {
  const std::int64_t w = image.width, h = image.height;
  // The radius is capped at 0.08 of the shorter side, so 0.2 on a 1000-pixel side gives 80 pixels,
  // not 200.
  const float radius = std::max(1.0f, static_cast<float>(std::min(w, h)) * std::min(r.radius, 0.08f));
  const std::int64_t reach = static_cast<std::int64_t>(std::ceil(radius));
  const float cx = r.target_point[0] * w, cy = r.target_point[1] * h;
  // Leaves a few pixels of context around the disk, cut at the image border: centre 50 with reach
  // 10 gives 36 to 65. The range holds at least one pixel even when the centre lies outside the
  // image.
  auto span_of = [reach](float c, std::int64_t size) {
    std::int64_t lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(c)) - (reach + 4));
    std::int64_t hi = std::min<std::int64_t>(size, static_cast<std::int64_t>(std::ceil(c)) + reach + 5);
    lo = std::min(lo, size - 1);
    return std::pair{lo, std::max(hi, lo + 1)};
  };
  const auto [x0, x1] = span_of(cx, w);
  const auto [y0, y1] = span_of(cy, h);
  const Box box{x0, y0, x1, y1};
  RgbaImage patch = copy_region(image, box);
  // The fill changes patch, so the untouched colours are kept as the base for the final blend.
  const RgbaImage kept = patch;
  const std::int64_t pw = box.width(), ph = box.height();
  const float pcx = cx - x0, pcy = cy - y0;
  // known marks pixels whose colour may be averaged, at first those outside the disk. queued marks
  // pixels that have already entered the front, so none enters twice.
  std::vector<char> known(pw * ph, 1), queued(pw * ph, 0);
  for (std::int64_t y = 0; y < ph; ++y) {
    for (std::int64_t x = 0; x < pw; ++x) {
      const float dx = x - pcx, dy = y - pcy;
      if (dx * dx + dy * dy <= radius * radius) known[y * pw + x] = 0;
    }
  }
  // At a patch edge the missing neighbour is replaced by i itself. This has no effect on the sums,
  // because i is still unknown while its colour is being averaged.
  auto neighbours = [&](std::int64_t i) {
    const std::int64_t x = i % pw, y = i / pw;
    return std::array<std::int64_t, 4>{x > 0 ? i - 1 : i, x + 1 < pw ? i + 1 : i, y > 0 ? i - pw : i,
                                       y + 1 < ph ? i + pw : i};
  };
  std::vector<std::int64_t> front;
  for (std::int64_t i = 0; i < pw * ph; ++i) {
    if (known[i]) continue;
    const auto n = neighbours(i);
    if (std::any_of(n.begin(), n.end(), [&](std::int64_t j) { return known[j] != 0; })) {
      front.push_back(i);
      queued[i] = 1;
    }
  }
  // Each pass fills, all at once, the front pixels that have at least two known
  // neighbours. A front pixel with fewer waits in the front for the next pass
  // (dropping it would leave most of a disk unfilled: only the rim has two
  // known neighbours at first); the fill ends when a pass fills nothing.
  while (!front.empty()) {
    // Results are held back until the pass ends, so each mean uses only colours known before it
    // and the order within a pass does not matter.
    std::vector<std::pair<std::int64_t, std::array<float, 3>>> filled;
    std::vector<std::int64_t> waiting;
    for (std::int64_t i : front) {
      float sum[3] = {0, 0, 0};
      int count = 0;
      for (std::int64_t j : neighbours(i)) {
        if (!known[j]) continue;
        for (int c = 0; c < 3; ++c) sum[c] += patch.pixels[j * 4 + c];
        ++count;
      }
      if (count >= 2) {
        filled.push_back({i, {sum[0] / count, sum[1] / count, sum[2] / count}});
      } else {
        waiting.push_back(i);
      }
    }
    // Pixels still unfilled here keep their original colour, since patch began as a copy of the
    // image.
    if (filled.empty()) break;
    for (const auto& [i, mean] : filled) {
      std::copy(mean.begin(), mean.end(), patch.pixels.begin() + i * 4);
      known[i] = 1;
    }
    // Unknown neighbours of the newly filled pixels form the next ring, together with those still
    // waiting.
    for (const auto& [i, mean] : filled) {
      for (std::int64_t j : neighbours(i)) {
        if (!known[j] && !queued[j]) {
          queued[j] = 1;
          waiting.push_back(j);
        }
      }
    }
    std::sort(waiting.begin(), waiting.end());  // row order
    front = std::move(waiting);
  }
  for (std::int64_t y = 0; y < ph; ++y) {
    for (std::int64_t x = 0; x < pw; ++x) {
      const std::int64_t i = y * pw + x;
      const float dx = x - pcx, dy = y - pcy;
      const float alpha = disk_weight(std::sqrt(dx * dx + dy * dy) / radius, r);
      float* out = &image.pixels[((y0 + y) * w + x0 + x) * 4];
      if (alpha > 0.0f) {
        blend_into(out, &kept.pixels[i * 4], &patch.pixels[i * 4], alpha);
      } else {
        std::copy_n(&kept.pixels[i * 4], 3, out);
      }
    }
  }
}

}  // namespace

// An empty image, or a pixel buffer or mask of the wrong size, leaves the image unchanged and
// reports nothing. The mask counts only for cloning and healing; the content-aware path returns
// before it is looked at.
void apply_retouch(RgbaImage& image, const Retouch& retouch, std::optional<std::span<const float>> target_mask) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return;
  }
  if (retouch.mode == RetouchMode::ContentAware) {
    content_aware(image, retouch);
    return;
  }
  if (target_mask && target_mask->size() != std::size_t{image.width} * image.height) return;
  clone_or_heal(image, retouch, target_mask);
}

}  // namespace ambrisa::render
