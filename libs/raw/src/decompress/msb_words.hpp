#pragma once
// Bits from the high end of big-endian 32-bit words (the last one to three
// bytes of the data as a shorter word). A top-up with no byte left fails the
// read, also when the bits held would have sufficed; the file readers put
// zero bytes after the data for the last word.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ambrisa::raw {

class MsbWordReader {
 public:
  explicit MsbWordReader(std::span<const std::uint8_t> data) : data_(data) {}
  // Holds at least n bits (n <= 32) afterwards, or answers false.
  bool top_up(unsigned n) {
    while (held_ < n) {
      if (pos_ >= data_.size()) return false;
      const std::size_t take = std::min<std::size_t>(4, data_.size() - pos_);
      for (std::size_t k = 0; k < take; ++k) bits_ |= std::uint64_t{data_[pos_ + k]} << (56 - held_ - 8 * k);
      pos_ += take;
      held_ += static_cast<unsigned>(8 * take);
    }
    return true;
  }
  // The next n bits of those held, without consuming them.
  std::uint32_t peek(unsigned n) const { return n == 0 ? 0 : static_cast<std::uint32_t>(bits_ >> (64 - n)); }
  void consume(unsigned n) {
    bits_ = n >= 64 ? 0 : bits_ << n;
    held_ -= n;
  }
  bool get(unsigned n, std::uint32_t& value) {
    if (!top_up(n)) return false;
    value = peek(n);
    consume(n);
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint64_t bits_ = 0;
  unsigned held_ = 0;
};

}  // namespace ambrisa::raw
