#pragma once
// Bit pumps over untrusted byte slices and lookup tables with dithering.
// A pump never reads past its slice: beyond the end it delivers zero bits and
// remembers that it did, so a decoder can tell a truncated stream from a
// complete one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

enum class BitOrder {
  Lsb,    // bits from the low end of each byte, bytes in order
  Msb,    // bits from the high end of each byte, bytes in order
  Msb32,  // 32-bit little-endian words, bits from the high end of each word
  Jpeg,   // like Msb, with FF 00 stuffing; FF followed by another byte ends the data
};

template <BitOrder Order>
class BitPump {
 public:
  explicit BitPump(std::span<const std::uint8_t> data) : data_(data) {}

  // The next n bits (n <= 32) without consuming them.
  std::uint32_t peek(unsigned n) {
    if (n == 0) return 0;
    fill(n);
    if constexpr (Order == BitOrder::Lsb) {
      return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    } else {
      return static_cast<std::uint32_t>(buffer_ >> (64 - n));
    }
  }
  void consume(unsigned n) {
    fill(n);
    if constexpr (Order == BitOrder::Lsb) {
      buffer_ = n >= 64 ? 0 : buffer_ >> n;
    } else {
      buffer_ = n >= 64 ? 0 : buffer_ << n;
    }
    bits_ -= n;
    consumed_ += n;
  }
  std::uint32_t get(unsigned n) {
    std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  // Bits handed out so far, and whether any of them lay beyond the data.
  std::uint64_t consumed_bits() const { return consumed_; }
  bool past_end() const { return consumed_ > real_bits_; }

 private:
  void fill(unsigned n) {
    while (bits_ < n) {
      std::uint32_t chunk = 0;
      unsigned width = 8;
      if constexpr (Order == BitOrder::Msb32) {
        width = 32;
        for (unsigned k = 0; k < 4; ++k) chunk |= std::uint32_t{next_byte_raw()} << (8 * k);
      } else if constexpr (Order == BitOrder::Jpeg) {
        chunk = next_byte_jpeg();
      } else {
        chunk = next_byte_raw();
      }
      if constexpr (Order == BitOrder::Lsb) {
        buffer_ |= std::uint64_t{chunk} << bits_;
      } else {
        buffer_ |= std::uint64_t{chunk} << (64 - bits_ - width);
      }
      bits_ += width;
    }
  }
  std::uint8_t next_byte_raw() {
    if (pos_ >= data_.size()) return 0;
    real_bits_ += 8;
    return data_[pos_++];
  }
  std::uint8_t next_byte_jpeg() {
    if (ended_ || pos_ >= data_.size()) return 0;
    std::uint8_t b = data_[pos_];
    if (b == 0xFF) {
      if (pos_ + 1 < data_.size() && data_[pos_ + 1] == 0x00) {
        pos_ += 2;
        real_bits_ += 8;
        return 0xFF;
      }
      ended_ = true;  // a marker ends the entropy-coded data
      return 0;
    }
    ++pos_;
    real_bits_ += 8;
    return b;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned bits_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t real_bits_ = 0;
  bool ended_ = false;
};

using BitPumpLsb = BitPump<BitOrder::Lsb>;
using BitPumpMsb = BitPump<BitOrder::Msb>;
using BitPumpMsb32 = BitPump<BitOrder::Msb32>;
using BitPumpJpeg = BitPump<BitOrder::Jpeg>;

struct LookupEntry {
  std::uint16_t value = 0;
  std::uint16_t base = 0;
  std::uint16_t delta = 0;
};

class LookupTable {
 public:
  explicit LookupTable(std::span<const std::uint16_t> curve);
  // For coded inputs of `bits` bits: a curve shorter than 2^bits is extended
  // by its last value. Refuses an empty curve and more than 16 bits.
  static RawResult<LookupTable> with_bits(std::span<const std::uint16_t> curve, std::uint32_t bits);

  std::size_t size() const { return entries_.size(); }
  const LookupEntry& entry(std::size_t i) const { return entries_[i]; }
  // The dithered output for an input below size(); advances the state.
  std::uint16_t dither(std::uint16_t input, std::uint32_t& state) const {
    const LookupEntry& e = entries_[input];
    std::uint16_t out = static_cast<std::uint16_t>(e.base + ((((state & 0x7FFu) * e.delta) + 1024u) >> 12));
    state = 15700u * (state & 0xFFFFu) + (state >> 16);
    return out;
  }
  // Replaces every sample by its dithered lookup, rows in parallel; a sample
  // outside the table fails the whole call.
  RawResult<void> apply_dithered(PixelArrayU16& image) const;

 private:
  std::vector<LookupEntry> entries_;
};

}  // namespace ambrisa::raw
