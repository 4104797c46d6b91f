#pragma once
// Sample arrays, rectangles, colour filter patterns and the decoded raw image.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ambrisa/raw/camera.hpp"
#include "ambrisa/raw/error.hpp"

namespace ambrisa::raw {

// A row-major array of samples; `width` counts samples (pixels x components).
template <class T>
struct PixelArray {
  std::vector<T> data;
  std::size_t width = 0;
  std::size_t height = 0;
  bool initialized = false;

  std::span<T> row(std::size_t y) { return std::span<T>(data).subspan(y * width, width); }
  std::span<const T> row(std::size_t y) const { return std::span<const T>(data).subspan(y * width, width); }
  T at(std::size_t y, std::size_t x) const { return data[y * width + x]; }
};
using PixelArrayU16 = PixelArray<std::uint16_t>;
using PixelArrayF32 = PixelArray<float>;
using RawPixels = std::variant<PixelArrayU16, PixelArrayF32>;

// Refuses sizes beyond the library's limits (50,000 samples a side, 500 million
// samples in all) without forming an overflowing product.
RawResult<void> check_image_size(std::size_t width, std::size_t height);

// Regroups an image whose samples repeat in 2 x 2 into four planes, one after
// the other, each (width / 2) x (height / 2) samples; both sides must be even.
RawResult<PixelArrayU16> deinterleave2x2(const PixelArrayU16& image);

struct BlackLevel {
  std::vector<Rational> levels;  // height x width x cpp values, row by row
  std::size_t width = 1;
  std::size_t height = 1;
  std::size_t cpp = 1;
};

struct WhiteLevel {
  std::vector<std::uint32_t> levels;  // one per component
};
WhiteLevel white_level_from_bits(std::uint32_t bits, std::size_t cpp);

struct CfaConfig {
  CFA cfa;
  std::vector<std::uint8_t> colors;
};
struct PhotometricBlackIsZero {};
struct PhotometricCfa {
  CfaConfig config;
};
struct PhotometricLinearRaw {};
using RawPhotometric = std::variant<PhotometricBlackIsZero, PhotometricCfa, PhotometricLinearRaw>;

// TIFF orientation codes 1..8 stored as 0..7; nullopt is unknown.
using Orientation = std::optional<std::uint8_t>;

struct RawImage {
  Camera camera;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t cpp = 1;
  RawPixels data;
  std::uint32_t bps = 16;
  std::array<float, 4> wb_coeffs{};  // a NaN first coefficient means none
  BlackLevel black_level;
  WhiteLevel white_level;
  RawPhotometric photometric;
  std::optional<Rect> active_area;
  std::optional<Rect> crop_area;
  std::vector<Rect> masked_areas;
  Orientation orientation;
  bool dng = false;
};

struct NewRawImage {
  Camera camera;
  RawPixels data;
  std::size_t cpp = 1;
  std::array<float, 4> wb_coeffs{};
  RawPhotometric photometric;
  std::optional<BlackLevel> black_level;
  std::optional<WhiteLevel> white_level;
  bool dng = false;
  bool dummy = false;
};
RawResult<RawImage> new_raw_image(NewRawImage args);

}  // namespace ambrisa::raw
