#pragma once

// The contrast equalizer: an edge-aware a-trous wavelet split into up to five
// detail layers and a coarse residual; each layer's luminance and colour
// detail above a soft threshold is strengthened or weakened by its scale's
// amount, and the layers are summed again. The GPU passes and the CPU form
// share one arithmetic.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/gpu/device.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

// Images of more pixels than this run the contrast equalizer on the CPU.
inline constexpr std::uint64_t kContrastEqualizerGpuMaxPixels = 12'000'000;

constexpr bool contrast_equalizer_runs_on_cpu(std::uint64_t pixel_count) {
  return pixel_count > kContrastEqualizerGpuMaxPixels;
}

// True when every amount is at most the float epsilon in magnitude.
bool contrast_equalizer_is_identity(const editing::ZevirContrastEqualizer& params);

// The CPU form over width x height RGBA pixels, in place; invalid or
// identity parameters change nothing.
void apply_contrast_equalizer_cpu(std::span<float> pixels, std::uint32_t width, std::uint32_t height,
                                  const editing::ZevirContrastEqualizer& params);

// Records the scale passes and the finalize on `input` (only read); the
// result buffer, or nothing when the amounts change nothing. Refuses invalid
// parameters (InvalidInput) and a set token (Cancelled, which wins).
std::expected<std::optional<gpu::BufferHandle>, gpu::GpuPreviewError> encode_contrast_equalizer_pass(
    const RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& input,
    std::uint32_t width, std::uint32_t height, const editing::ZevirContrastEqualizer& params,
    const CancelToken* cancel);

}  // namespace ambrisa::render
