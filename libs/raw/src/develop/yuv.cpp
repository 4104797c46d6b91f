// Chroma interpolation and YCbCr to RGB for raw data stored as luma/chroma.
#include "ambrisa/raw/yuv.hpp"

#include <tbb/parallel_for.h>

#include <cmath>
#include <string>

namespace ambrisa::raw {

namespace {

// Rounded up; the sum is formed in 32 bits so 65535 + 65535 does not wrap.
std::uint16_t average(std::uint16_t a, std::uint16_t b) {
  // Dividing by two brings the sum back into 16 bits. For example, 100 and 101 give (201 + 1) / 2
  // = 101.
  return static_cast<std::uint16_t>((std::uint32_t{a} + b + 1) / 2);
}

// The negated comparison sends NaN to 0 along with zero and negative values, since converting NaN
// to an integer is undefined. Fractions are cut off, not rounded.
std::uint16_t to_sample(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Works in place on interleaved luma, Cb and Cr samples and writes chroma only. The horizontal
// pass runs first, so the vertical pass averages outer rows whose gaps are already filled.
RawResult<void> interpolate_yuv_chroma(std::span<std::uint16_t> chunk, std::size_t h_sub, std::size_t v_sub,
                                       std::size_t row_len) {
  if (row_len == 0 || row_len % 3 != 0) {
    return std::unexpected(RawDecodeError::failed("A YCbCr row of " + std::to_string(row_len) +
                                                  " samples does not hold whole pixels of three samples."));
  }
  if (h_sub == 2) {
    const std::size_t rows = chunk.size() / row_len;
    // Counts the odd pixels that have a right neighbour. A row of 12 samples gives 11 / 6 = 1
    // group, so pixel 1 is filled from pixels 0 and 2, while pixel 3 keeps its stored chroma.
    const std::size_t groups = row_len < 6 ? 0 : (row_len - 6 + 5) / 6;
    for (std::size_t r = 0; r < rows; ++r) {
      std::uint16_t* row = chunk.data() + r * row_len;
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t left = 6 * g, mid = left + 3, right = left + 6;
        row[mid + 1] = average(row[left + 1], row[right + 1]);
        row[mid + 2] = average(row[left + 2], row[right + 2]);
      }
    }
  }
  // The vertical step needs exactly three rows, the outer two supplying the middle one. A chunk of
  // another size passes through without an error.
  if (v_sub == 2 && chunk.size() == 3 * row_len) {
    const std::uint16_t* above = chunk.data();
    std::uint16_t* middle = chunk.data() + row_len;
    const std::uint16_t* below = chunk.data() + 2 * row_len;
    for (std::size_t i = 0; i < row_len; i += 3) {
      middle[i + 1] = average(above[i + 1], below[i + 1]);
      middle[i + 2] = average(above[i + 2], below[i + 2]);
    }
  }
  return {};
}

RawResult<void> ycbcr_to_rgb(std::span<std::uint16_t> samples) {
  if (samples.size() % 3 != 0) {
    return std::unexpected(RawDecodeError::failed("pixel buffer must contains 3 samples/pixel"));
  }
  // Each pixel reads and writes only its own three samples, so the ranges need no locking.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, samples.size() / 3), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      std::uint16_t* px = samples.data() + 3 * p;
      const float y = static_cast<float>(px[0]);
      // Chroma is neutral at 16383 and must be signed before the subtraction. With y 1000, cb
      // 16383 and cr 17383, red comes to about 2400, green to about 289 and blue to 1000.
      const float cb = static_cast<float>(static_cast<std::int32_t>(px[1]) - 16383);
      const float cr = static_cast<float>(static_cast<std::int32_t>(px[2]) - 16383);
      const float r_ = y + 1.4f * cr;
      const float g_ = (y + -0.343f * cb) + -0.711f * cr;
      const float b_ = y + 1.765f * cb;
      px[0] = to_sample(r_);
      px[1] = to_sample(g_);
      px[2] = to_sample(b_);
    }
  });
  return {};
}

}  // namespace ambrisa::raw
