/*
 * Converts a decoded RGB image into the float input of the image model. The image is resized to a
 * fixed square with a cubic filter, one axis at a time, and each byte is then scaled to between -1
 * and 1 and sorted into colour planes. Weights are worked out once per output row and column and
 * reused across the whole image. Width and height are scaled independently, so the aspect ratio is
 * not kept.
 */
#include <algorithm>
#include <cmath>

#include "ambrisa/ml/semantic_siglip2.hpp"

namespace ambrisa::ml {
namespace {

// The Catmull-Rom cubic (B = 0, C = 0.5), support 2.
double catmull_rom(double x) {
  // The weight is 1 at distance 0, 0.5625 at 0.5, 0 at 1 and -0.0625 at 1.5. The negative part
  // sharpens edges and can push results outside the byte range.
  x = std::fabs(x);
  if (x < 1.0) return 1.5 * x * x * x - 2.5 * x * x + 1.0;
  if (x < 2.0) return -0.5 * x * x * x + 2.5 * x * x - 4.0 * x + 2.0;
  return 0.0;
}

// weights[k] belongs to source sample first + k.
struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
};

// The source samples and weights of every output position along one axis.
// When shrinking, the kernel is stretched by the scale so that every source
// sample contributes.
std::vector<Taps> taps_for(std::size_t source, std::size_t target) {
  const double ratio = static_cast<double>(source) / static_cast<double>(target);
  const double scale = std::max(ratio, 1.0);
  const double support = 2.0 * scale;
  std::vector<Taps> out(target);
  for (std::size_t i = 0; i < target; ++i) {
    // Pixel centres are aligned, not corners. With 4 samples shrunk to 2, the ratio is 2, output 0
    // has its centre at 1.0 and the support is 4, so the range -3 to 5 is clamped to samples 0 to
    // 3.
    const double center = (static_cast<double>(i) + 0.5) * ratio;
    const auto left = static_cast<std::int64_t>(std::floor(center - support));
    const auto right = static_cast<std::int64_t>(std::ceil(center + support));
    const std::size_t first = static_cast<std::size_t>(std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(source) - 1));
    // Keeping last above first gives each output at least one sample.
    const std::size_t last = static_cast<std::size_t>(
        std::clamp<std::int64_t>(right, static_cast<std::int64_t>(first) + 1, static_cast<std::int64_t>(source)));
    Taps taps;
    taps.first = first;
    double sum = 0;
    for (std::size_t j = first; j < last; ++j) {
      const double w = catmull_rom((static_cast<double>(j) + 0.5 - center) / scale);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    // The stretched kernel, or one cut off at an edge, does not add up to 1. The four weights of
    // the example above sum to about 1.89, and without the division the image would come out
    // brighter.
    if (sum != 0) {
      for (float& w : taps.weights) w = static_cast<float>(w / sum);
    }
    out[i] = std::move(taps);
  }
  return out;
}

std::uint8_t to_byte(float value) {
  // Overshoot from the cubic is clamped, so 260.4 becomes 255 and -3.2 becomes 0 instead of
  // wrapping round.
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Exactly target x target pixels, rows first, then columns.
std::vector<std::uint8_t> resize_rgb(const RgbImage& image, std::uint32_t target) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (w == target && h == target) return image.pixels;
  const auto rows = taps_for(h, target);
  const auto columns = taps_for(w, target);
  // Holds target rows at the original width. Values stay unrounded floats, so rounding and
  // clamping happen once, after the second pass.
  std::vector<float> tall(static_cast<std::size_t>(target) * w * 3);
  for (std::size_t y = 0; y < target; ++y) {
    const Taps& taps = rows[y];
    for (std::size_t x = 0; x < w; ++x) {
      float sum[3] = {0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const std::uint8_t* px = &image.pixels[((taps.first + k) * w + x) * 3];
        for (int c = 0; c < 3; ++c) sum[c] += taps.weights[k] * px[c];
      }
      for (int c = 0; c < 3; ++c) tall[(y * w + x) * 3 + static_cast<std::size_t>(c)] = sum[c];
    }
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(target) * target * 3);
  for (std::size_t y = 0; y < target; ++y) {
    for (std::size_t x = 0; x < target; ++x) {
      const Taps& taps = columns[x];
      float sum[3] = {0, 0, 0};
      for (std::size_t k = 0; k < taps.weights.size(); ++k) {
        const float* px = &tall[(y * w + taps.first + k) * 3];
        for (int c = 0; c < 3; ++c) sum[c] += taps.weights[k] * px[c];
      }
      for (int c = 0; c < 3; ++c) out[(y * target + x) * 3 + static_cast<std::size_t>(c)] = to_byte(sum[c]);
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<float>, MlError> siglip2_pixel_values(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(MlError::message("image has an empty dimension"));
  // The resize indexes the buffer by width and height without bounds checks, so it depends on this
  // test.
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected(MlError::message("image pixel buffer does not match its size"));
  }
  const std::vector<std::uint8_t> resized = resize_rgb(image, kSiglip2ImageSize);
  constexpr std::size_t plane = std::size_t{kSiglip2ImageSize} * kSiglip2ImageSize;
  std::vector<float> values(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Interleaved RGB becomes all red, then all green, then all blue. Byte 0 maps to -1 and 255
      // to 1.
      values[c * plane + i] = static_cast<float>(resized[i * 3 + c]) / 127.5F - 1.0F;
    }
  }
  return values;
}

}  // namespace ambrisa::ml
