#pragma once

// Separable convolution resampling of float images: a
// horizontal pass into an intermediate image, then a vertical pass. The
// filter widens with the reduction factor when shrinking.

#include <cstdint>
#include <vector>

namespace ambrisa::render::kernels {

enum class ResampleFilter { Triangle, Lanczos3 };

std::vector<float> resample_rgba(const std::vector<float>& pixels, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t target_width, std::uint32_t target_height, ResampleFilter filter);

// The same for interleaved pixels of `channels` floats each (1 for masks).
std::vector<float> resample_channels(const std::vector<float>& values, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t channels, std::uint32_t target_width, std::uint32_t target_height,
                                     ResampleFilter filter);

}  // namespace ambrisa::render::kernels
