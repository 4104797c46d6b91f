/*
 * Resizes interleaved float images by precomputing, for each axis, which source positions feed
 * each output position and with what weight. The weight tables are built before any pixel work and
 * are then only read, so rows can be processed in parallel without locks. The vertical pass needs
 * the whole result of the horizontal one, and the first parallel loop returns only when that is
 * complete.
 */
#include "kernels/resample/separable_resampler.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ambrisa::render::kernels {
namespace {

struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

double sinc(double x) {
  // The limit at zero is 1; the formula itself would give 0/0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Triangle reaches zero at distance 1 and Lanczos3 at 3. Lanczos3 goes negative between 1 and 2,
// about -0.135 at 1.5, so results can overshoot the input range.
double kernel(ResampleFilter filter, double x) {
  x = std::abs(x);
  if (filter == ResampleFilter::Triangle) return x < 1.0 ? 1.0 - x : 0.0;
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// For each output position, the contributing source positions and their
// normalised weights.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target, ResampleFilter filter) {
  const double scale = static_cast<double>(source) / target;
  // Shrinking stretches the kernel over all the source pixels an output pixel covers; enlarging
  // keeps it at its natural width.
  const double widen = std::max(scale, 1.0);
  const double support = (filter == ResampleFilter::Triangle ? 1.0 : 3.0) * widen;
  std::vector<Taps> all(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    // Pixel centres sit at half positions. Going from 4 to 2 with Triangle, output 0 has centre 1
    // and support 2, so it reads sources 0 to 2 with raw weights 0.75, 0.75 and 0.25.
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(std::floor(centre - support), 0.0));
    const auto hi = static_cast<std::int64_t>(std::min(std::ceil(centre + support), static_cast<double>(source)));
    Taps taps;
    taps.first = static_cast<std::uint32_t>(lo);
    double total = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double w = kernel(filter, (j + 0.5 - centre) / widen);
      taps.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // Scaling the weights to sum to 1 keeps flat areas flat, also at the borders where part of the
    // kernel is cut off.
    if (total != 0.0) {
      for (float& w : taps.weights) w = static_cast<float>(w / total);
    }
    all[i] = std::move(taps);
  }
  return all;
}

}  // namespace

// The caller must supply width * height * channels values, as the size is not checked here.
std::vector<float> resample_channels(const std::vector<float>& pixels, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t channels, std::uint32_t target_width, std::uint32_t target_height,
                                     ResampleFilter filter) {
  const auto columns = taps_for(width, target_width, filter);
  const auto rows = taps_for(height, target_height, filter);
  const std::size_t n = channels;
  std::vector<float> across(std::size_t{target_width} * height * n);
  // Each task writes only its own row of the intermediate image, which starts at zero so that the
  // weighted samples can be summed into it.
  tbb::parallel_for(std::uint32_t{0}, height, [&](std::uint32_t y) {
    const float* in = &pixels[std::size_t{y} * width * n];
    float* out = &across[std::size_t{y} * target_width * n];
    for (std::uint32_t x = 0; x < target_width; ++x) {
      const Taps& t = columns[x];
      float* o = out + std::size_t{x} * n;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = in + (t.first + k) * n;
        for (std::size_t c = 0; c < n; ++c) o[c] += t.weights[k] * p[c];
      }
    }
  });
  std::vector<float> result(std::size_t{target_width} * target_height * n);
  tbb::parallel_for(std::uint32_t{0}, target_height, [&](std::uint32_t y) {
    const Taps& t = rows[y];
    float* out = &result[std::size_t{y} * target_width * n];
    // Adds whole intermediate rows one after another, which reads memory in sequence instead of
    // jumping down columns.
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float w = t.weights[k];
      const float* in = &across[(t.first + k) * std::size_t{target_width} * n];
      for (std::size_t i = 0; i < std::size_t{target_width} * n; ++i) out[i] += w * in[i];
    }
  });
  return result;
}

std::vector<float> resample_rgba(const std::vector<float>& pixels, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t target_width, std::uint32_t target_height, ResampleFilter filter) {
  return resample_channels(pixels, width, height, 4, target_width, target_height, filter);
}

}  // namespace ambrisa::render::kernels
