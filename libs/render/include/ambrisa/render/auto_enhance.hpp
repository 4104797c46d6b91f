#pragma once

// Auto enhance: global corrections (exposure, contrast, tone zones, white
// balance, atmosphere) proposed from a luminance histogram of the image and a
// grey-world estimate over its near-neutral pixels.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ambrisa::render {

// All zero: no suggestion (too few usable pixels).
struct AutoEnhanceAnalysis {
  float exposure_ev = 0;
  float contrast_percent = 0;
  float shadows_percent = 0;
  float highlights_percent = 0;
  float whites_percent = 0;
  float blacks_percent = 0;
  float temperature_delta_kelvin = 0;
  float tint_delta = 0;
  float atmosphere_fog = 0;
  float atmosphere_glow = 0;
  float atmosphere_warmth = 0;
  float atmosphere_depth = 0;
  float confidence = 0;
  friend bool operator==(const AutoEnhanceAnalysis&, const AutoEnhanceAnalysis&) = default;
};

struct WhiteBalanceEstimate {
  float temperature_delta = 0;  // kelvin; a blue cast gives a positive shift
  float tint_delta = 0;         // (red + blue) / 2 - green over grey: a green cast gives a negative shift
  float weight = 0;             // 0..1
  friend bool operator==(const WhiteBalanceEstimate&, const WhiteBalanceEstimate&) = default;
};

// Over the whole RGBA pixels of `pixels` (linear floats); pixels with a value
// that is not finite or with alpha 0 are left out.
AutoEnhanceAnalysis analyze_current_result(std::span<const float> pixels);
WhiteBalanceEstimate white_balance_from_samples(std::span<const float> pixels);

// All values finite, exposure within +-2 EV, the five tone percents within
// +-100, temperature within +-1800 K, tint within +-50, the atmosphere values
// 0..100, confidence 0..1.
bool validate_auto_enhance_analysis(const AutoEnhanceAnalysis& analysis);

// The step of the sampling grid that keeps about 2^20 pixels of an image.
std::uint32_t auto_enhance_grid_step(std::uint32_t width, std::uint32_t height);

// The analysis of the pixels on the sampling grid whose mask value is at
// least 0.5 (the all-zero analysis below 64 of them). The mask must have one
// value in 0..1 per pixel, at most 16,777,216 of them.
std::expected<AutoEnhanceAnalysis, std::string> analyze_current_mask_result(std::span<const float> pixels,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            std::span<const float> mask);

// The pixels on the sampling grid, in row-major order; with a mask, only
// those whose mask value is at least 0.5 (positions beyond the mask are left
// out). A grid pixel beyond the buffer ends its row.
std::vector<float> gather_grid_pixels(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                      std::optional<std::span<const float>> mask = std::nullopt);

// The analysis of gathered pixels when there are at least 64 of them, else
// the all-zero analysis.
AutoEnhanceAnalysis analyze_enough_samples(std::span<const float> gathered);

// The pixels of a region selected by a mask (value at least 32/255), thinned
// to about 2^20 by a stride over the selected ones in row-major order.
std::vector<float> gather_masked_region(std::span<const float> pixels, std::span<const float> mask);

}  // namespace ambrisa::render
