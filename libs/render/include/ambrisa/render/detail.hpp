#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ambrisa::render {

struct NoiseReduction {
  float luminance = 0, color = 0;             // 0..100
  float luminance_detail = 50, luminance_contrast = 0;
  float color_detail = 50, color_smoothness = 50;
};

struct Sharpening {
  float amount = 0;  // 0..150
  float mask = 0, radius = 1, detail = 25;
};

// Edge-aware luminance and colour noise reduction over the 3 x 3
// neighbourhood, in place; wrong sizes change nothing.
void apply_strong_noise_reduction(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                                  const NoiseReduction& settings);

// Detail- and edge-masked unsharp masking with a cross blur, in place; wrong
// sizes or an amount of at most 0 change nothing.
void apply_fallback_sharpening(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                               const Sharpening& settings);

// Black and white with eight hue-selective offsets (-100..100) centred at
// 0, 30, 60, 120, 180, 240, 270 and 330 degrees, in place over whole pixels.
void apply_black_white_mix(std::span<float> pixels, const std::array<float, 8>& channels);

}  // namespace ambrisa::render
