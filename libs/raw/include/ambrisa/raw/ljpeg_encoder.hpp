#pragma once
// Lossless JPEG encoder (ITU-T T.81 lossless process, Huffman coding, SOF3):
// one frame, one interleaved scan, no restart intervals. It counts the
// prediction differences of every component first, fits one Huffman table to
// each component, then writes the stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::raw {

struct LjpegEncodeError {
  enum class Kind { Overflow, Io } kind = Kind::Overflow;
  std::string message;
};

struct LjpegComponentTable {
  std::array<std::uint8_t, 17> code_length{};  // per difference category; 0 = no code
  std::array<std::uint16_t, 17> code{};
  std::array<std::uint64_t, 17> counts{};
};

struct LjpegEncoder {
  std::span<const std::uint16_t> samples;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t components = 0;
  std::size_t skip = 0;  // pixels at the end of each input row that are not coded
  std::uint8_t predictor = 1;
  std::uint8_t bit_depth = 16;
  std::uint8_t point_transform = 0;
  std::vector<LjpegComponentTable> tables;
};

// Checks the parameters (predictor, buffer size, bit depth, height, width, in
// that order, then the component count, empty sizes and the point transform)
// and keeps a borrowed view of the samples.
std::expected<LjpegEncoder, LjpegEncodeError> new_ljpeg_encoder(std::span<const std::uint16_t> samples,
                                                                std::size_t width, std::size_t height,
                                                                std::size_t components, std::uint8_t predictor,
                                                                std::uint8_t bit_depth, std::uint8_t point_transform,
                                                                std::size_t skip);

// The complete stream, SOI to EOI.
std::expected<std::vector<std::uint8_t>, LjpegEncodeError> ljpeg_encode(LjpegEncoder encoder);

// One row of prediction residuals modulo 2^16. `previous` and `current` hold
// at least n samples; a call whose previous row starts at the current row's
// first sample is the image's first row. Only whole pixels are written.
void ljpeg_predict_row(const std::uint16_t* previous, const std::uint16_t* current, std::int16_t* residuals,
                       std::size_t n, std::size_t components, std::uint8_t predictor, std::uint8_t point_transform,
                       std::uint8_t precision);
// The same row with an explicit build: 0 baseline, 1 AVX2 with BMI2/FMA, 2 AVX2.
void ljpeg_predict_row_build(int level, const std::uint16_t* previous, const std::uint16_t* current,
                             std::int16_t* residuals, std::size_t n, std::size_t components, std::uint8_t predictor,
                             std::uint8_t point_transform, std::uint8_t precision);
// 1: AVX2 with FMA, BMI1 and BMI2; 2: AVX2; 0: neither. Computed once per process.
int ljpeg_cpu_vector_level();

// The difference category (SSSS) of a residual: significant bits of its magnitude.
unsigned ljpeg_category(std::int16_t residual);

}  // namespace ambrisa::raw
