#pragma once
// RAW development: a decoded raw image becomes a floating-point image through
// level normalisation, demosaicing, colour calibration with white balance, a
// crop and an optional sRGB transfer curve. The steps always run in one order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ambrisa/raw/image.hpp"

namespace ambrisa::raw {

// Pixels of N floats each, row by row; `width` and `height` count pixels.
template <std::size_t N>
struct ColorArray {
  std::vector<std::array<float, N>> data;
  std::size_t width = 0;
  std::size_t height = 0;

  static ColorArray zeros(std::size_t w, std::size_t h) { return {std::vector<std::array<float, N>>(w * h), w, h}; }
  std::array<float, N>& at(std::size_t y, std::size_t x) { return data[y * width + x]; }
  const std::array<float, N>& at(std::size_t y, std::size_t x) const { return data[y * width + x]; }
};
using RgbArray = ColorArray<3>;
using FourArray = ColorArray<4>;

enum class DevelopStep : std::uint8_t {
  NormalizeLevels = 0,
  Demosaic = 1,
  UseActiveArea = 2,
  ApplyWhiteBalance = 3,
  ColorCalibrate = 4,
  CropToCropArea = 5,
  SrgbGamma = 6,
};

enum class DemosaicMode : std::uint8_t { Quality = 0, Speed = 1 };
std::string_view demosaic_mode_name(DemosaicMode mode);  // "Quality", "Speed"

struct DevelopParams {
  std::vector<DevelopStep> steps;  // a step runs when listed at least once
  DemosaicMode demosaic_mode = DemosaicMode::Quality;
  bool has(DevelopStep step) const;
};
// Every step, Quality mode.
DevelopParams default_develop_params();

// Mono: one float per pixel (a PixelArrayF32 whose width counts pixels).
struct DevelopedImage {
  std::variant<PixelArrayF32, RgbArray, FourArray> pixels;
  std::vector<std::string> log;  // what the pipeline chose and skipped, line by line
  std::size_t width() const;
  std::size_t height() const;
};

// Works on a copy; the caller's image is left unchanged. Fails when the image
// cannot be scaled (a white level equal to its black level), has a sample
// count per pixel other than 1, 3 or 4, or a demosaicing method refuses it.
RawResult<DevelopedImage> develop_raw(const DevelopParams& params, const RawImage& raw);

}  // namespace ambrisa::raw
