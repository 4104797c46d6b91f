/*
 * Resizes RGB pictures and single float planes with a triangle or Lanczos3 filter. The work is
 * split by axis: filter_taps first computes, for each output column and row, which source
 * positions count and how much; then a horizontal pass fills a float buffer and a vertical pass
 * reads it. Only the RGB path turns the result back into bytes, at the very end, so rounding
 * happens once. Source sides must be at least 1.
 */
#include "triangle_resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ambrisa::ml::face {
namespace {

// weights[k] belongs to source position first + k, and the weights of one output position add up
// to 1 apart from float rounding.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

enum class Filter { Triangle, Lanczos3 };

double sinc(double x) {
  // The limit value at zero; the formula below would divide 0 by 0.
  if (x == 0) return 1.0;
  const double px = 3.14159265358979323846 * x;
  return std::sin(px) / px;
}

double kernel(Filter filter, double x) {
  const double a = std::fabs(x);
  if (filter == Filter::Triangle) return std::max(0.0, 1.0 - a);
  return a < 3.0 ? sinc(a) * sinc(a / 3.0) : 0.0;
}

// For each output position, the source span and normalised weights: the
// filter's radius (1 or 3) widened by the reduction factor when shrinking.
std::vector<Taps> filter_taps(std::uint32_t in, std::uint32_t out, Filter filter) {
  const double ratio = static_cast<double>(in) / static_cast<double>(out);
  // When enlarging, ratio is below 1 and the filter keeps its natural radius; when shrinking, it
  // is stretched so that no source pixels are skipped.
  const double widen = std::max(ratio, 1.0);
  const double support = widen * (filter == Filter::Triangle ? 1.0 : 3.0);
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Pixel centres lie at half positions. Shrinking 4 to 2 gives ratio 2 and support 2; output 0
    // has its centre at 1.0 and a window from -1 to 3, cut to sources 0 to 2. Their distances of
    // 0.25, 0.25 and 0.75 give 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after
    // dividing by 1.75.
    const double centre = (static_cast<double>(o) + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, static_cast<std::int64_t>(in) - 1);
    // The lower bound of first + 1 guarantees at least one tap, which the fallback write to w[0]
    // relies on.
    const std::int64_t last = std::clamp<std::int64_t>(hi, first + 1, static_cast<std::int64_t>(in));
    Taps t;
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t i = first; i < last; ++i) {
      const double d = (static_cast<double>(i) - (centre - 0.5)) / widen;
      const double v = kernel(filter, d);
      w.push_back(v);
      sum += v;
    }
    // With no positive total there is nothing to divide by, so the first source position takes the
    // whole weight.
    if (sum <= 0) {
      w.assign(w.size(), 0.0);
      w[0] = 1.0;
      sum = 1.0;
    }
    // Dividing by the actual sum also makes up for windows cut off at the border, so an area of
    // one colour keeps its value right up to the edge.
    for (double v : w) t.weights.push_back(static_cast<float>(v / sum));
    taps[o] = std::move(t);
  }
  return taps;
}

}  // namespace

static RgbImage resize_rgb(const RgbImage& image, std::uint32_t width, std::uint32_t height, Filter filter) {
  if (width == image.width && height == image.height) return image;
  const auto htaps = filter_taps(image.width, width, filter);
  const auto vtaps = filter_taps(image.height, height, filter);

  // Horizontal pass into floats, then vertical pass into bytes.
  std::vector<float> rows(static_cast<std::size_t>(width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& t = htaps[x];
      for (unsigned c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          acc += t.weights[k] * image.at(t.first + static_cast<std::uint32_t>(k), y, c);
        }
        rows[(static_cast<std::size_t>(y) * width + x) * 3 + c] = acc;
      }
    }
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& t = vtaps[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
          acc += t.weights[k] * rows[((t.first + k) * width + x) * 3 + c];
        }
        // Lanczos weights can be negative, so sums may leave the byte range near sharp edges, and
        // converting such a float to a byte would be undefined. A sum of 258.4 becomes 255, and
        // 127.5 rounds up to 128.
        out.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(acc), 0.0F, 255.0F));
      }
    }
  }
  return out;
}

RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  return resize_rgb(image, width, height, Filter::Triangle);
}

RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  return resize_rgb(image, width, height, Filter::Lanczos3);
}

// The plane must hold at least width * height values, because the passes index it without a check.
std::vector<float> resize_triangle_plane(std::span<const float> plane, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t out_width, std::uint32_t out_height) {
  if (out_width == width && out_height == height) return std::vector<float>(plane.begin(), plane.end());
  const auto htaps = filter_taps(width, out_width, Filter::Triangle);
  const auto vtaps = filter_taps(height, out_height, Filter::Triangle);
  std::vector<float> rows(static_cast<std::size_t>(out_width) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < out_width; ++x) {
      const auto& t = htaps[x];
      float acc = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        acc += t.weights[k] * plane[static_cast<std::size_t>(y) * width + t.first + k];
      }
      rows[static_cast<std::size_t>(y) * out_width + x] = acc;
    }
  }
  std::vector<float> out(static_cast<std::size_t>(out_width) * out_height);
  for (std::uint32_t y = 0; y < out_height; ++y) {
    const auto& t = vtaps[y];
    for (std::uint32_t x = 0; x < out_width; ++x) {
      float acc = 0;
      for (std::size_t k = 0; k < t.weights.size(); ++k) acc += t.weights[k] * rows[(t.first + k) * out_width + x];
      out[static_cast<std::size_t>(y) * out_width + x] = acc;
    }
  }
  return out;
}

}  // namespace ambrisa::ml::face
