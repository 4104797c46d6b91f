/*
 * Turns the row data of IIQ files into 16-bit samples, either by unpacking one of two predictive
 * bit codings or by copying plain 16-bit words. In the coded forms a table gives each row its own
 * start, and bit reader, predictors and code lengths begin afresh there, so rows can be decoded in
 * parallel and in any order. The plain form finds its rows by a fixed row length instead. Both
 * shift samples left on output, and a separate step can then map the finished samples through a
 * full 16-bit table in place.
 */
#include "iiq.hpp"

#include <array>
#include <string>

#include <tbb/parallel_for.h>

#include "../decoders/frame.hpp"

namespace ambrisa::raw {

namespace {

// Little-endian 32-bit words, bits from the top of each word; a last run of
// one to three bytes is one little-endian number of that many bytes.
class IiqBits {
 public:
  explicit IiqBits(std::span<const std::uint8_t> data) : data_(data) {}
  // Returns the next n bits, for n up to 32: at most 31 bits are held when a word of 32 is added,
  // so the 64-bit buffer cannot overflow. When data runs out it returns 0 and sets a flag that
  // stays set, so callers can finish a row and test once.
  std::uint32_t get(unsigned n) {
    if (n == 0) return 0;
    while (held_ < n) {
      const std::size_t left = data_.size() - pos_;
      if (left == 0) {
        exhausted_ = true;
        return 0;
      }
      const std::size_t k = std::min<std::size_t>(left, 4);
      std::uint64_t word = 0;
      // Bytes 12 34 56 78 in hex form the word 78563412, so the first 8 bits read are 78.
      for (std::size_t i = 0; i < k; ++i) word |= std::uint64_t{data_[pos_ + i]} << (8 * i);
      pos_ += k;
      buffer_ = (buffer_ << (8 * k)) | word;
      held_ += static_cast<unsigned>(8 * k);
    }
    held_ -= n;
    const std::uint32_t v = static_cast<std::uint32_t>((buffer_ >> held_) & ((std::uint64_t{1} << n) - 1));
    buffer_ &= held_ == 0 ? 0 : (std::uint64_t{1} << held_) - 1;
    return v;
  }
  bool exhausted() const { return exhausted_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned held_ = 0;
  bool exhausted_ = false;
};

constexpr std::array<unsigned, 10> kLengths{8, 7, 6, 9, 11, 10, 5, 12, 14, 13};

// Even and odd columns are separate channels, each with its own predictor and bit length. Lengths
// are renewed at the start of each group of 8 samples, and the two codes come before the samples
// they govern.
void decode_l_row(IiqBits& bits, std::span<std::uint16_t> row, unsigned shift) {
  const std::size_t width = row.size();
  const std::size_t grouped = width / 8 * 8;
  std::array<std::uint32_t, 2> pred{};
  std::array<unsigned, 2> len{};
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t c = x % 2;
    if (x >= grouped) {
      // Samples after the last full group have no length codes. Length 14 makes them 16-bit
      // literals.
      len = {14, 14};
    } else if (x % 8 == 0) {
      for (auto& l : len) {
        unsigned j = 0;
        while (j < 5 && bits.get(1) == 0) ++j;
        // The count of leading zeros picks a pair and one more bit picks within it: bits 0 0 1 1
        // give j = 2 and then index 3, a length of 9. With no leading zero the channel keeps its
        // previous length. Five zeros end the count without a closing 1.
        if (j > 0) l = kLengths[2 * (j - 1) + bits.get(1)];
      }
    }
    const unsigned i = len[c];
    std::uint32_t value;
    if (i == 14) {
      value = bits.get(16);
    } else {
      const std::uint32_t half = i == 0 ? 0x80000000u : 1u << (i - 1);
      // The stored number is offset so that it covers both signs: with 3 bits, 0 to 7 become -3 to
      // 4. Negative steps rely on unsigned wraparound.
      value = pred[c] + bits.get(i) + 1 - half;
    }
    pred[c] = value;
    // The shift applies to the output alone. The predictor keeps the unshifted value, or later
    // differences would be added at the wrong scale.
    row[x] = static_cast<std::uint16_t>(value << shift);
  }
}

// A width code: two bits relative to the channel's previous width, or 00 and
// an absolute width.
int width_code(IiqBits& bits, int previous) {
  switch (bits.get(2)) {
    case 1: return previous - 1;
    case 2: return previous;
    case 3: return previous + 1;
    default: break;
  }
  // Absolute widths use a prefix code: after the 00, bits 1 1 give 2, and bits 0 1 0 give 1.
  if (bits.get(1)) return bits.get(1) ? 2 : 3;
  if (bits.get(1)) return bits.get(1) ? 4 : 1;
  if (bits.get(1)) return bits.get(1) ? 5 : 6;
  const unsigned gh = bits.get(2);
  return gh == 3 ? 7 : gh == 2 ? 0 : gh == 1 ? 8 : 9;
}

RawResult<void> decode_sv2_row(IiqBits& bits, std::span<std::uint16_t> row, unsigned shift) {
  const std::size_t width = row.size();
  // Each row opens with a 16-bit header whose low three bits are added to the sample size of each
  // block.
  const unsigned t = bits.get(16) & 7;
  std::array<std::uint32_t, 2> pred{};
  std::array<int, 2> widths{};
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    for (auto& w : widths) w = width_code(bits, w);
    // A single 1 bit means 0. Otherwise two more bits give 1 to 4, so n is at most 11.
    const unsigned d = bits.get(1) ? 0 : bits.get(2) + 1;
    std::array<unsigned, 2> shifts{};
    std::array<std::uint32_t, 2> subs{};
    const unsigned n = t + d;
    for (std::size_t c = 0; c < 2; ++c) {
      const int w = widths[c];
      // Relative codes can raise a width by one per block without limit, and shifting a 32-bit
      // value by more than 31 is undefined, so such a block is refused.
      if (w - static_cast<int>(d) > 31) {
        return std::unexpected(RawDecodeError::failed("An IIQ Sv2 block has a width of " + std::to_string(w) + "."));
      }
      shifts[c] = w < static_cast<int>(d) ? 0 : static_cast<unsigned>(w - static_cast<int>(d));
      // Centres the differences around zero. With t = 3, d = 2 and a width of 4, samples have 5
      // bits shifted by 2, so 0 to 124, and subtracting 65535 >> 10 = 63 gives -63 to 61.
      subs[c] = 0xFFFFu >> (static_cast<unsigned>(17 - static_cast<int>(t) - w) & 31);
    }
    // The block's samples, decoded once plain and, when a value leaves the
    // 14-bit range, again from the same bits and predictors, clamped.
    const IiqBits start = bits;
    const std::array<std::uint32_t, 2> start_pred = pred;
    std::array<std::uint32_t, 8> values{};
    auto block = [&](bool clamp) {
      std::uint32_t any = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t c = k % 2;
        std::uint32_t v;
        if (widths[c] == 9) {
          v = bits.get(14);
        } else {
          v = pred[c] - subs[c] + (bits.get(n) << shifts[c]);
          // Collects the bits of the predicted values, so one comparison afterwards covers the
          // block: the result reaches 0x4000 exactly when some value has a bit above the low 14.
          // Negative values wrap to large ones and are caught too.
          any |= v;
          if (clamp) {
            const auto s = static_cast<std::int32_t>(v);
            v = s <= 0 ? 0 : s > 0x3FFF ? 0x3FFF : v;
          }
        }
        // The predictor takes the clamped value as well, which changes the samples that follow.
        // That is why the block is decoded again instead of clamping the finished values.
        pred[c] = v;
        values[k] = v;
      }
      return any;
    };
    if (block(false) >= 0x4000) {
      bits = start;
      pred = start_pred;
      block(true);
    }
    for (std::size_t k = 0; k < 8; ++k) row[x + k] = static_cast<std::uint16_t>(values[k] << shift);
  }
  // Fewer than 8 samples remain, and they are stored as plain 14-bit values without width codes.
  for (; x < width; ++x) row[x] = static_cast<std::uint16_t>(bits.get(14) << shift);
  return {};
}

}  // namespace

RawResult<PixelArrayU16> decode_iiq_rows(IiqRowKind kind, std::span<const std::uint32_t> offsets,
                                         std::span<const std::uint8_t> data, std::size_t width, std::size_t height,
                                         unsigned shift, bool dummy) {
  if (!dummy && offsets.size() < height) {
    return std::unexpected(RawDecodeError::failed("The IIQ row table holds " + std::to_string(offsets.size()) +
                                                  " offsets for " + std::to_string(height) + " rows."));
  }
  return try_decode_row_groups_parallel(width, height, 1, dummy, [&](std::span<std::uint16_t> row, std::size_t y) -> RawResult<void> {
    // Each offset is checked before subspan, which requires a start inside the data. The reader
    // then sees everything up to the end of the data, not just this row.
    if (offsets[y] >= data.size()) return std::unexpected(RawDecodeError::failed("Can't refill bitpump, buffer exhausted"));
    IiqBits bits(data.subspan(offsets[y]));
    if (kind == IiqRowKind::L) {
      decode_l_row(bits, row, shift);
    } else if (auto r = decode_sv2_row(bits, row, shift); !r) {
      return r;
    }
    if (bits.exhausted()) return std::unexpected(RawDecodeError::failed("Can't refill bitpump, buffer exhausted"));
    return {};
  });
}

RawResult<PixelArrayU16> decode_iiq_l16_rows(std::span<const std::uint8_t> data, std::size_t row_length, unsigned shift,
                                             std::size_t width, std::size_t height, bool dummy) {
  if (!dummy && width > 0 && height > 0) {
    // Bytes up to the last sample: ((height - 1) * row_length + width) * 2,
    // with a row length from the file that may be anything.
    std::uint64_t last = 0;
    const bool wraps = __builtin_mul_overflow(std::uint64_t{height - 1}, std::uint64_t{row_length}, &last) ||
                       __builtin_add_overflow(last, std::uint64_t{width}, &last) ||
                       __builtin_mul_overflow(last, std::uint64_t{2}, &last);
    // The last row needs its samples but not its padding: 3 rows of length 10 with 8 samples used
    // need (2 * 10 + 8) * 2 = 56 bytes.
    if (wraps || last > data.size()) {
      return std::unexpected(truncated_error("the IIQ 16-bit data holds " + std::to_string(data.size()) + " bytes for " +
                                             std::to_string(height) + " rows of " + std::to_string(row_length) +
                                             " samples."));
    }
  }
  // Keeps the shift between 0 and 15. Even 65535 shifted by 15 still fits a 32-bit int before the
  // cast drops the upper bits.
  const unsigned s = shift % 16;
  return decode_rows_parallel(width, height, dummy, [&](std::span<std::uint16_t> row, std::size_t y) {
    const std::uint8_t* in = data.data() + y * row_length * 2;
    for (std::size_t x = 0; x < row.size(); ++x) {
      row[x] = static_cast<std::uint16_t>((in[2 * x] | in[2 * x + 1] << 8) << s);
    }
  });
}

RawResult<void> apply_lookup_table_parallel(PixelArrayU16& samples, std::span<const std::uint16_t> table) {
  // With exactly 65536 entries, any 16-bit sample is a valid index, so the loop needs no range
  // check. Each sample is replaced independently, which lets the ranges run in parallel.
  if (table.size() != 65536) {
    return std::unexpected(RawDecodeError::failed("A 16-bit lookup table needs 65536 entries, not " +
                                                  std::to_string(table.size()) + "."));
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, samples.data.size()), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) samples.data[i] = table[samples.data[i]];
  });
  return {};
}

}  // namespace ambrisa::raw
