/*
 * Prepares linear float RGBA previews for output: a luminance histogram with its JSON form, and a
 * reduced copy stored as base64 half floats. The histogram skips transparent and non-finite
 * pixels. The reduced copy is made by checking the dimensions, averaging source pixels weighted by
 * alpha, rounding each value to 16 bits and encoding the bytes.
 */
#include "ambrisa/desktop/preview_linear_outputs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "ambrisa/json/format.hpp"
#include "ambrisa/platform/base64.hpp"

namespace ambrisa::desktop {

std::expected<HdrHistogram, std::string> compute_hdr_histogram(std::span<const float> rgba) {
  if (rgba.size() % 4 != 0) return std::unexpected(std::string("HDR histogram received an invalid RGBA pixel buffer"));
  HdrHistogram out;
  std::uint64_t counted = 0, near_black = 0, above_white = 0;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const float r = rgba[i], g = rgba[i + 1], b = rgba[i + 2], a = rgba[i + 3];
    if (!(std::isfinite(a) && a > 0) || !std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) continue;
    // Weighted sum of the linear channels giving luminance; negative results count as black.
    float y = (0.7152f * g + 0.2126f * r) + 0.0722f * b;
    if (y < 0) y = 0;
    if (y <= 0x1p-16f) ++near_black;
    // Maps -16 to +8 stops onto 0 to 24, then onto 64 bins. Luminance 1 gives 16 / 24 * 64 =
    // 42.67, so bin 42. Zero is handled apart because its logarithm is infinite, and the top value
    // of exactly 64 is clamped into bin 63.
    const float d = y == 0 ? 0.0f : std::clamp(std::log2(y), -16.0f, 8.0f) + 16.0f;
    const auto bin = static_cast<std::size_t>(std::clamp(std::floor(d / 24.0f * 64.0f), 0.0f, 63.0f));
    // Stops at the largest count instead of wrapping to zero.
    if (out.bins[bin] != std::numeric_limits<std::uint32_t>::max()) ++out.bins[bin];
    if (y > 1) ++above_white;
    ++counted;
  }
  // At least 1, so an image with no countable pixels gives fractions of 0 and no division by zero.
  const float total = static_cast<float>(std::max<std::uint64_t>(counted, 1));
  out.near_black_fraction = static_cast<float>(near_black) / total;
  out.above_sdr_white_fraction = static_cast<float>(above_white) / total;
  return out;
}

// Rounds to the nearest half float, with ties going to the even value.
std::uint16_t float_to_half(float value) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
  const std::uint32_t magnitude = x & 0x7fffffffu;
  if (magnitude >= 0x7f800000u) return sign | (magnitude > 0x7f800000u ? 0x7e00u : 0x7c00u);  // NaN, infinity
  if (magnitude >= 0x477ff000u) return sign | 0x7c00u;  // 65520 and beyond round past the largest half
  if (magnitude < 0x38800000u) {                       // below 2^-14: a subnormal half or zero
    const int shift = 126 - static_cast<int>(magnitude >> 23);
    // Below 2^-25 the value is under half of the smallest subnormal, so only the sign remains. The
    // return also keeps the shifts below within the width of the type.
    if (shift > 24) return sign;
    const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
    std::uint32_t q = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1), halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (q & 1))) ++q;
    return static_cast<std::uint16_t>(sign | q);
  }
  // For 1.0, 0x3f800000 - 0x38000000 = 0x07800000, and shifting by 13 gives 0x3c00. If rounding up
  // overflows the mantissa, the carry raises the exponent, which is the correct next value.
  std::uint32_t h = (magnitude - 0x38000000u) >> 13;  // exponent bias 127 -> 15
  const std::uint32_t rest = magnitude & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

std::string encode_rgba16f_base64(std::span<const float> values) {
  std::string bytes;
  bytes.reserve(values.size() * 2);
  for (float v : values) {
    const std::uint16_t h = float_to_half(v);
    // Low byte first, whatever the byte order of the host.
    bytes.push_back(static_cast<char>(h & 0xff));
    bytes.push_back(static_cast<char>(h >> 8));
  }
  return platform::base64_encode(bytes);
}

std::vector<float> downsample_linear_rgba(std::span<const float> rgba, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t target_width, std::uint32_t target_height) {
  std::vector<float> out(std::size_t{target_width} * target_height * 4);
  const std::uint64_t W = width, H = height, w = target_width, h = target_height;
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint64_t y0 = y * H / h;
    // The start is rounded down and the end up, so neighbouring boxes can share a source pixel: 5
    // rows into 2 gives rows 0-2 and 2-4. A box covers at least one row, even when enlarging.
    const std::uint64_t y1 = std::max(std::min(H, ((y + 1) * H + h - 1) / h), y0 + 1);
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t x0 = x * W / w;
      const std::uint64_t x1 = std::max(std::min(W, ((x + 1) * W + w - 1) / w), x0 + 1);
      double weight = 0, red = 0, green = 0, blue = 0;
      for (std::uint64_t sy = y0; sy < y1; ++sy) {
        for (std::uint64_t sx = x0; sx < x1; ++sx) {
          const float* p = &rgba[(sy * W + sx) * 4];
          const float a = std::clamp(p[3], 0.0f, 1.0f);
          if (!std::isfinite(a)) continue;
          weight += a;
          if (std::isfinite(p[0]) && std::isfinite(p[1])) red += double{a} * p[0], green += double{a} * p[1];
          if (std::isfinite(p[2])) blue += double{a} * p[2];
        }
      }
      float* o = &out[(y * w + x) * 4];
      // Dividing by the summed alpha keeps transparent pixels from darkening the color; with no
      // alpha at all the color stays zero.
      if (weight > 0) {
        o[0] = static_cast<float>(red / weight);
        o[1] = static_cast<float>(green / weight);
        o[2] = static_cast<float>(blue / weight);
      }
      // Alpha is averaged over the full box, including pixels skipped above.
      o[3] = static_cast<float>(weight / double((x1 - x0) * (y1 - y0)));
    }
  }
  return out;
}

std::expected<LuminanceSamplingProxy, std::string> luminance_sampling_proxy(std::span<const float> rgba,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != std::size_t{width} * height * 4) {
    return std::unexpected(std::string("linear luminance sampling frame dimensions are invalid"));
  }
  // Fits the longer side to 768 and never enlarges: 4000x3000 gives a scale of 0.192 and a 768x576
  // proxy. The lower limit of 1 in side() keeps a very thin image from losing a dimension.
  const float scale = std::min(768.0f / static_cast<float>(std::max(width, height)), 1.0f);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(static_cast<float>(v) * scale)), 1);
  };
  LuminanceSamplingProxy proxy{side(width), side(height), {}};
  proxy.rgba16f_base64 = encode_rgba16f_base64(downsample_linear_rgba(rgba, width, height, proxy.width, proxy.height));
  return proxy;
}

std::string hdr_histogram_json(const HdrHistogram& histogram) {
  std::string out = "{\"bins\":[";
  for (std::size_t i = 0; i < histogram.bins.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(histogram.bins[i]);
  }
  out += "],\"nearBlackFraction\":" + json::format_f32(histogram.near_black_fraction);
  out += ",\"aboveSdrWhiteFraction\":" + json::format_f32(histogram.above_sdr_white_fraction);
  out += ",\"minEv\":" + json::format_f32(histogram.min_ev) + ",\"maxEv\":" + json::format_f32(histogram.max_ev) + "}";
  return out;
}

}  // namespace ambrisa::desktop
