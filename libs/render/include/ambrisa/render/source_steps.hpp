#pragma once

// Whole-image CPU steps that shape the prepared source before the GPU stages.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/render/images.hpp"
#include "ambrisa/render/rapid_error.hpp"

namespace ambrisa::render {

using Matrix3x3 = std::array<float, 9>;  // row-major

// The fields of a camera colour profile these steps read.
struct CameraProfileColor {
  Matrix3x3 matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::optional<Matrix3x3> alternate_matrix;
  std::optional<float> primary_temperature_kelvin, alternate_temperature_kelvin;
  float exposure_bias = 0;
  float strength = 1;
};

enum class CfaLayout { Bayer, XTrans, FourColor };

struct RawDenoiseProfile {
  std::string profile_id;
  std::optional<std::string> camera_make, camera_model;
  CfaLayout cfa_layout = CfaLayout::Bayer;
  std::uint8_t cfa_width = 2, cfa_height = 2;
  std::uint32_t iso_min = 1, iso_max = 1;
  std::vector<float> noise_a, noise_b;
  float strength = 1;
  std::string model_profile;
};

// The profile's matrix, interpolated toward the alternate matrix in inverse
// temperature when it has one.
Matrix3x3 camera_profile_matrix(const CameraProfileColor& profile, float temperature_kelvin);
std::expected<std::vector<float>, RapidError> apply_camera_profile(std::vector<float> pixels, std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   const CameraProfileColor& profile,
                                                                   float temperature_kelvin);
std::expected<void, RapidError> apply_camera_white_balance(std::span<float> pixels, std::array<float, 4> multipliers);
std::expected<void, RapidError> blend_raw_denoise(std::span<float> baseline, std::span<const float> denoised,
                                                  float weight);
std::vector<float> resample_channel_values(std::span<const float> values, std::uint8_t count);
std::expected<RawDenoiseProfile, RapidError> fit_raw_denoise_profile(const RawDenoiseProfile& profile,
                                                                     CfaLayout layout, std::uint8_t pattern_width,
                                                                     std::uint8_t pattern_height,
                                                                     std::uint8_t channels);
struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
std::expected<RgbaImage, RapidError> crop_raw_denoise_frame(const RgbaImage& frame, const PixelRect& crop);
// Radial lens distortion of amount -100..100 (clamped).
RgbaImage apply_lens_distortion(const RgbaImage& image, float amount);
RgbaImage rotate_image(const RgbaImage& image, float degrees);
// Red, green and blue through the sRGB curve (not finite -> 0); alpha kept.
RgbaImage encode_srgb_copy(const RgbaImage& image);

}  // namespace ambrisa::render
