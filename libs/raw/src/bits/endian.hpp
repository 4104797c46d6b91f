/*
 * Turns bytes into 16-, 32- and 64-bit integers in a chosen byte order. The free load functions
 * index a raw pointer with no length check; the cursor compares the remaining bytes first, then
 * loads and advances. After a failed read the cursor stands at the end, so further integer reads
 * fail too until a seek.
 */
#pragma once
// Fixed-width integers from untrusted byte slices, in either byte order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// The caller must own two bytes at p: 0x34 0x12 loads as 0x1234 in little endian and 0x3412 in
// big.
inline std::uint16_t load_u16(const std::uint8_t* p, Endian e) {
  return e == Endian::Little ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                             : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_u32(const std::uint8_t* p, Endian e) {
  return e == Endian::Little
             ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24))
             : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
}
inline std::uint64_t load_u64(const std::uint8_t* p, Endian e) {
  // Both halves are already in the right order; the first four bytes are the low half in little
  // endian and the high half in big.
  std::uint64_t a = load_u32(p, e), b = load_u32(p + 4, e);
  return e == Endian::Little ? (a | (b << 32)) : ((a << 32) | b);
}

// A position in a byte slice with a byte order. A read past the end fails and
// leaves the position at the end, like the containers' readers expect.
class EndianCursor {
 public:
  EndianCursor(std::span<const std::uint8_t> data, Endian endian) : data_(data), endian_(endian) {}

  std::size_t position() const { return pos_; }
  // A position past the end is accepted; remaining() then gives 0 instead of wrapping round.
  void seek(std::size_t pos) { pos_ = pos; }
  std::size_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  Endian endian() const { return endian_; }
  std::span<const std::uint8_t> data() const { return data_; }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return fail();
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16() {
    if (remaining() < 2) return fail();
    auto v = load_u16(data_.data() + pos_, endian_);
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (remaining() < 4) return fail();
    auto v = load_u32(data_.data() + pos_, endian_);
    pos_ += 4;
    return v;
  }
  std::optional<std::uint64_t> u64() {
    if (remaining() < 8) return fail();
    auto v = load_u64(data_.data() + pos_, endian_);
    pos_ += 8;
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (remaining() < n) {
      fail();
      return std::nullopt;
    }
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::nullopt_t fail() {
    pos_ = data_.size();
    return std::nullopt;
  }
  // A view only: the bytes must outlive the cursor and the slices that bytes() hands out.
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  Endian endian_;
};

}  // namespace ambrisa::raw
