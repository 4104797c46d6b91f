#pragma once

// What a preview sends of the render's linear-light pixels: the HDR frame as
// half floats with its luminance histogram, and the small luminance sampling
// copy of the frame.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::desktop {

// Luminance in 64 bins over -16..8 EV; pixels with alpha 0 or a non-finite
// component are not counted.
struct HdrHistogram {
  std::array<std::uint32_t, 64> bins{};
  float near_black_fraction = 0;
  float above_sdr_white_fraction = 0;
  float min_ev = -16;
  float max_ev = 8;
};

// Four floats a pixel, else "HDR histogram received an invalid RGBA pixel buffer".
std::expected<HdrHistogram, std::string> compute_hdr_histogram(std::span<const float> rgba);

// IEEE 754 binary16, rounded to nearest with ties to even.
std::uint16_t float_to_half(float value);
// Every float as a little-endian half, in standard base64 with padding.
std::string encode_rgba16f_base64(std::span<const float> values);

// The w x h box average of a W x H frame, colours weighted by alpha.
std::vector<float> downsample_linear_rgba(std::span<const float> rgba, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t target_width, std::uint32_t target_height);

struct LuminanceSamplingProxy {
  std::uint32_t width = 0, height = 0;
  std::string rgba16f_base64;
};
// The frame brought to at most 768 pixels on its longer side, as half floats.
std::expected<LuminanceSamplingProxy, std::string> luminance_sampling_proxy(std::span<const float> rgba,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height);

// {"bins":[...],"nearBlackFraction":..,"aboveSdrWhiteFraction":..,"minEv":..,"maxEv":..}
std::string hdr_histogram_json(const HdrHistogram& histogram);

}  // namespace ambrisa::desktop
