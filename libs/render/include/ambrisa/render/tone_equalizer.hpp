#pragma once

// The tone equalizer: exposure corrections by brightness zone (nine bands for
// -8..0 EV, four optional highlight bands for +1..+4 EV), the zone read from
// a guided-filter-smoothed luminance mask. The GPU passes and the CPU form
// share one arithmetic: box means of 2 radius + 1 adjacent taps with the edge
// pixels repeated, so previews and exports look the same.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

struct ToneEqualizer {
  std::array<float, 9> bands{};
  std::optional<std::array<float, 4>> highlight_bands;
  std::uint32_t mask_blur_radius = 1;
  float mask_contrast = 0;
  float exposure_compensation = 0;
};

// Largest radius of the GPU form; larger ones run on the CPU.
inline constexpr std::uint32_t kToneEqualizerGpuMaxRadius = 64;

// Images of more pixels than this run the tone equalizer on the CPU.
inline constexpr std::uint64_t kToneEqualizerGpuMaxPixels = 12'000'000;

// True when the render runs the tone equalizer on the CPU before the GPU
// stage instead of giving it to the preview pass: a radius above the GPU
// form's largest, or an image above 12 megapixels.
constexpr bool tone_equalizer_runs_on_cpu(const ToneEqualizer& params, std::uint64_t pixel_count) {
  return params.mask_blur_radius > kToneEqualizerGpuMaxRadius || pixel_count > kToneEqualizerGpuMaxPixels;
}

// Bands and highlight bands finite within +-4, radius 1..128, mask contrast
// finite within +-2, exposure compensation finite within +-4.
bool validate_tone_equalizer(const ToneEqualizer& params);

// True when every band (and highlight band) is at most 2^-23 in magnitude.
bool tone_equalizer_is_identity(const ToneEqualizer& params);

// The CPU form over width x height linear RGBA pixels, in place. The
// parameters must be valid.
void apply_tone_equalizer_cpu(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                              const ToneEqualizer& params);

// Records the seven tone equalizer passes on `input`; nothing (the input
// flows on) when the bands change nothing. Refuses invalid parameters and a
// radius above 64 (InvalidInput), a set token (Cancelled).
std::expected<std::optional<gpu::BufferHandle>, gpu::GpuPreviewError> encode_tone_equalizer_pass(
    const RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& input,
    std::uint32_t width, std::uint32_t height, const ToneEqualizer& params, const CancelToken* cancel);

// Upload, the tone equalizer passes and readback of a whole image.
std::expected<std::vector<float>, gpu::GpuPreviewError> gpu_apply_tone_equalizer(const RapidGpuContext& context,
                                                                                 std::span<const float> pixels,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height,
                                                                                 const ToneEqualizer& params,
                                                                                 const CancelToken* cancel);

}  // namespace ambrisa::render
