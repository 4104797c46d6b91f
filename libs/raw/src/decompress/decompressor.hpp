#pragma once
// The one operation every tile and strip decompressor offers: fill a window of
// output rows from one compressed or packed piece of the file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ambrisa/raw/error.hpp"
#include "ambrisa/raw/tiff.hpp"

namespace ambrisa::raw {

// `count` rows of `length` samples, `stride` samples apart.
template <class T>
struct RowWindow {
  T* first = nullptr;
  std::size_t length = 0;
  std::size_t count = 0;
  std::size_t stride = 0;
  std::span<T> row(std::size_t i) const { return {first + i * stride, length}; }
};

template <class T>
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Fills every row of the window from `src`, skipping `skip_rows` source lines
  // of `line_width` samples first (only packed decoders accept skip_rows > 0).
  virtual RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<T> rows,
                                     std::size_t line_width) const = 0;
  // Whether the decoder can start at any row of its source.
  virtual bool row_addressable() const { return false; }
};

// Packed unsigned samples of 1 to 16 bits.
class PackedDecompressor final : public Decompressor<std::uint16_t> {
 public:
  PackedDecompressor(std::uint32_t bits, Endian endian) : bits_(bits), endian_(endian) {}
  RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<std::uint16_t> rows,
                             std::size_t line_width) const override;
  bool row_addressable() const override { return true; }

 private:
  std::uint32_t bits_;
  Endian endian_;
};

// Uncompressed floating-point samples of 16, 24 or 32 bits.
class PackedFpDecompressor final : public Decompressor<float> {
 public:
  PackedFpDecompressor(std::uint32_t bits, Endian endian) : bits_(bits), endian_(endian) {}
  RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<float> rows,
                             std::size_t line_width) const override;
  bool row_addressable() const override { return true; }

 private:
  std::uint32_t bits_;
  Endian endian_;
};

// Deflate with the floating-point predictor (byte planes, byte differences).
class DeflateDecompressor final : public Decompressor<float> {
 public:
  DeflateDecompressor(std::size_t difference_step, std::uint32_t bits) : step_(difference_step), bits_(bits) {}
  RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<float> rows,
                             std::size_t line_width) const override;

 private:
  std::size_t step_;
  std::uint32_t bits_;
};

class LossyJpegDecompressor final : public Decompressor<std::uint16_t> {
 public:
  RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<std::uint16_t> rows,
                             std::size_t line_width) const override;
};

class LosslessJpegDecompressor final : public Decompressor<std::uint16_t> {
 public:
  RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<std::uint16_t> rows,
                             std::size_t line_width) const override;
};

class JpegXlDecompressor final : public Decompressor<std::uint16_t> {
 public:
  explicit JpegXlDecompressor(std::uint32_t bits) : bits_(bits) {}
  RawResult<void> decompress(std::span<const std::uint8_t> src, std::size_t skip_rows, RowWindow<std::uint16_t> rows,
                             std::size_t line_width) const override;

 private:
  std::uint32_t bits_;
};

// Binary16 and the 24-bit DNG float to binary32, exactly.
float half_to_float(std::uint16_t v);
float fp24_to_float(std::uint32_t v);

}  // namespace ambrisa::raw
