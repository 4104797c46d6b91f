/*
 * Converts linear float RGBA to 8-bit sRGB along two separate paths. The word path computes the
 * curve for each colour channel and packs a pixel into one integer, while the preview path looks
 * colours up in a table built on first use and writes bytes. Alpha skips the curve on both. The
 * preview splits its pixels into chunks that run in parallel, share the read-only table and write
 * disjoint parts of the output.
 */
#include "ambrisa/render/srgb_encode.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "kernels/color_math.hpp"

namespace ambrisa::render {
namespace {

constexpr std::uint32_t kTableEntries = 1u << 20;
constexpr float kTableScale = static_cast<float>(kTableEntries - 1);

std::uint32_t even_byte(float unit) {
  return static_cast<std::uint32_t>(std::nearbyint(kernels::clamp01(unit) * 255.0f));  // ties to even
}

float encode_channel(float value) { return kernels::srgb_from_linear(kernels::clamp01(value)); }

// Input and output spans must have equal length, a multiple of 4, as must row_values, or a step
// would cut a pixel in two. Stopping early leaves the remaining bytes at 0.
void encode_chunk(std::span<const float> in, std::span<std::uint8_t> out, std::size_t row_values,
                  std::span<const std::uint8_t> table, const CancelToken* token) {
  // The token is read at the chunk's start and after every row's worth of values.
  for (std::size_t row = 0; row < in.size(); row += row_values) {
    if (cancelled(token)) return;
    const std::size_t end = std::min(in.size(), row + row_values);
    for (std::size_t i = row; i < end; i += 4) {
      for (std::size_t c = 0; c < 3; ++c) {
        const float raw = in[i + c];
        if (!(raw > 0.0f)) continue;  // NaN, negative and 0 give code 0; the output starts at 0
        const float v = std::min(raw, 1.0f);
        // Adding 0.5 before the truncating cast picks the nearest entry: 0.5 becomes 524287.5 +
        // 0.5, index 524288.
        out[i + c] = table[std::min<std::uint32_t>(static_cast<std::uint32_t>(v * kTableScale + 0.5f), kTableEntries - 1)];
      }
      const float alpha = in[i + 3];
      if (std::isfinite(alpha)) out[i + 3] = static_cast<std::uint8_t>(std::round(kernels::clamp01(alpha) * 255.0f));
    }
  }
}

}  // namespace

std::uint32_t encode_srgb_rgba8_word(float r, float g, float b, float a) {
  return even_byte(encode_channel(r)) | even_byte(encode_channel(g)) << 8 | even_byte(encode_channel(b)) << 16 |
         even_byte(a) << 24;
}

std::vector<std::uint32_t> encode_srgb_rgba8_cpu(std::span<const float> pixels) {
  std::vector<std::uint32_t> words(pixels.size() / 4);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, words.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      words[i] = encode_srgb_rgba8_word(pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2], pixels[4 * i + 3]);
    }
  });
  return words;
}

std::span<const std::uint8_t> srgb_encode_table() {
  static std::vector<std::uint8_t> table;
  static std::once_flag once;
  // Concurrent first callers wait here until one has filled the table; it is never resized
  // afterwards, so returned spans stay valid.
  std::call_once(once, [] {
    table.resize(kTableEntries);
    for (std::uint32_t j = 0; j < kTableEntries; ++j) {
      const float x = std::max(static_cast<float>(j) / kTableScale, 0.0f);
      table[j] = static_cast<std::uint8_t>(std::round(kernels::clamp01(kernels::srgb_from_linear(x)) * 255.0f));
    }
  });
  return table;
}

std::expected<std::vector<std::uint8_t>, RapidError> encode_linear_preview(std::span<const float> values,
                                                                           std::uint32_t width,
                                                                           const CancelToken* token) {
  if (values.size() % 4 != 0 || width == 0) {
    return std::unexpected(RapidError::preview("linear preview buffer dimensions are invalid"));
  }
  std::vector<std::uint8_t> out(values.size(), 0);
  const auto table = srgb_encode_table();
  const std::size_t hardware = std::thread::hardware_concurrency();
  const std::size_t threads = std::clamp<std::size_t>(hardware, 1, 16);
  const std::size_t pixels = values.size() / 4;
  const std::size_t chunks = std::min(std::max<std::size_t>(pixels, 1), threads);
  // Rounded up in whole pixels: 10 pixels over 4 chunks give 3 pixels, or 12 values, per chunk,
  // with 1 pixel left for the last.
  const std::size_t chunk_values = (pixels + chunks - 1) / chunks * 4;
  const std::size_t row_values = std::size_t{width} * 4;
  if (chunk_values > 0) {
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
      // Rounding up can use up the input early: 10 pixels over 8 chunks take 2 each, so chunks 5
      // to 7 clamp to an empty range.
      const std::size_t begin = std::min(c * chunk_values, values.size());
      const std::size_t end = std::min(begin + chunk_values, values.size());
      encode_chunk(values.subspan(begin, end - begin), std::span(out).subspan(begin, end - begin), row_values,
                   table, token);
    });
  }
  // Chunks stop silently on cancellation, so this check keeps a partly filled buffer from being
  // returned.
  if (cancelled(token)) return std::unexpected(RapidError::cancelled());
  return out;
}

}  // namespace ambrisa::render
