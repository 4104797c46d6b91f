#pragma once
// RAW files for editing: developed into linear RGBA floats for rendering, or
// read as the untouched 2 x 2 Bayer mosaic for RAW denoising.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ambrisa/raw/image.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

using FourChannelMatrix = std::array<std::array<float, 4>, 3>;

struct RawDevelopSettings {
  bool skip_calibration = false;
  std::optional<FourChannelMatrix> four_channel_matrix;
  bool skip_white_balance = false;
  float matrix_strength = 1;
  const CancelToken* cancel = nullptr;
};

// The development steps by number: 0 scale between black and white level,
// 1 demosaic, 2 crop to the active area, 3 white balance, 4 camera colour to
// linear sRGB, 5 crop to the default crop, 6 sRGB curve.
enum class RawDevelopStep : std::uint8_t { Scale, Demosaic, ActiveCrop, WhiteBalance, Calibrate, DefaultCrop, SrgbCurve };

// The step list of a development: all steps but the sRGB curve, less the
// ones the settings skip.
std::vector<RawDevelopStep> raw_develop_steps(const RawDevelopSettings& settings);

// A developed RAW image: 1, 3 or 4 channels of floats, interleaved.
struct DevelopedRaw {
  std::uint32_t width = 0, height = 0;
  std::uint32_t channels = 0;
  std::vector<float> values;
  bool linear_raw = false;  // the file held linear RGB, not a sensor mosaic
};

// Runs the steps on a decoded RAW image. The demosaic interpolates each
// colour from its nearest photosites of that colour (bilinear on a Bayer
// pattern), for any colour filter pattern.
std::expected<DevelopedRaw, RapidError> develop_decoded_raw(const raw::RawImage& image,
                                                            const std::vector<RawDevelopStep>& steps,
                                                            const CancelToken* cancel);

// A developed result as RGBA floats (one, three or four channels; a matrix
// for four-channel results).
std::expected<RgbaImage, RapidError> developed_raw_to_rgba(const DevelopedRaw& developed,
                                                          const RawDevelopSettings& settings);

// Reads the whole file and decodes its first image with libs/raw.
std::expected<raw::RawImage, RapidError> decode_raw_file_image(const std::filesystem::path& path,
                                                               const CancelToken* cancel);

std::expected<RgbaImage, RapidError> develop_raw_source(const std::filesystem::path& path,
                                                       const RawDevelopSettings& settings);

struct RawMosaic {
  std::vector<float> samples;
  std::uint32_t active_x = 0, active_y = 0, active_width = 0, active_height = 0;
  std::array<float, 4> white_balance{1, 1, 1, 1};
  std::array<std::uint8_t, 4> cfa_planes{};
  std::array<float, 4> black_levels{};
  std::array<float, 4> white_levels{};
  std::uint32_t width = 0, height = 0;
};

inline constexpr std::string_view unsupported_mosaic_cause = "RAW CFA is not a supported 2x2 Bayer mosaic";

// The plane of each 2 x 2 pattern position (red 0, greens 1 and 2 in the order
// met, blue 3), or nullopt when a colour is not red, green or blue.
std::optional<std::array<std::uint8_t, 4>> bayer_cfa_planes(std::array<std::uint8_t, 4> colors);

// Unusable coefficients become 1 (all four when the first is not a number).
std::array<float, 4> sanitize_white_balance(std::array<float, 4> coefficients);

std::expected<RawMosaic, RapidError> mosaic_from_raw_image(const raw::RawImage& image, const CancelToken* cancel);
std::expected<RawMosaic, RapidError> extract_raw_mosaic(const std::filesystem::path& path, const CancelToken* cancel);

// RAW file names by extension alone, in any case.
bool is_raw_file_name(const std::filesystem::path& path);

}  // namespace ambrisa::render
