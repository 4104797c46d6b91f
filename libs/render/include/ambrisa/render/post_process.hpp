#pragma once

// The finishing passes after the preview pass: edge-aware diffuse sharpen,
// profiled denoise, and the global and local atmospheres. Each has a CPU form
// with the same arithmetic.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/editing/operation_checks.hpp"
#include "ambrisa/editing/color_records.hpp"
#include "ambrisa/editing/detail_records.hpp"
#include "ambrisa/editing/enums.hpp"
#include "ambrisa/gpu/device.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

// Iterations 1..64, radius 0..64, 1.1920929e-7 < |sharpness| <= 1, threshold
// 0.0001..1, all finite.
bool diffuse_sharpen_applies(const editing::ZevirDiffuseSharpen& params);

// A local atmosphere: its mask (one value per output pixel) under the mask's
// key, folded into the masks before it by `combine`.
struct AtmosphereLocalEntry {
  std::string key;
  std::vector<float> mask;
  editing::ZevirAtmosphereParams params;
  bool invert = false;
  editing::ZevirMaskCombineMode combine = editing::ZevirMaskCombineMode::replace;
};

// The CPU forms, over width x height RGBA pixels; each returns the new image.
std::vector<float> diffuse_sharpen_step_cpu(std::span<const float> pixels, std::uint32_t width,
                                            std::uint32_t height, const editing::ZevirDiffuseSharpen& params);
std::vector<float> profiled_denoise_cpu(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                        const editing::ZevirDenoiseProfile& params);
// `mask` holds one value per pixel (1 everywhere for the global atmosphere).
std::vector<float> atmosphere_cpu(std::span<const float> pixels, std::uint32_t width, std::uint32_t height,
                                  const editing::ZevirAtmosphereParams& params, std::span<const float> mask);

// Folds the entry's mask (inverted when asked) into the accumulated mask by
// its combine mode; the result is the entry's mask and the new accumulation.
std::vector<float> fold_local_mask(std::optional<std::vector<float>>& accumulated, const AtmosphereLocalEntry& entry);

// The masks the local entries apply, in order: each entry's mask (inverted
// when asked) combined with the accumulated one by its mode. Masks whose
// length differs from the pixel count are refused.
std::expected<std::vector<std::vector<float>>, std::string> local_atmosphere_masks(
    std::span<const AtmosphereLocalEntry> locals, std::uint64_t pixel_count);

struct PostProcessInput {
  std::optional<editing::ZevirDiffuseSharpen> diffuse;
  std::optional<editing::ZevirDenoiseProfile> denoise;
  std::optional<editing::ZevirAtmosphereParams> atmosphere;
  std::vector<AtmosphereLocalEntry> locals;
};

// The whole chain on the CPU, the render's path without a device.
std::expected<std::vector<float>, std::string> post_process_cpu(std::span<const float> pixels, std::uint32_t width,
                                                                std::uint32_t height, const PostProcessInput& input);

// What the passes recorded: nothing, or the buffer the finished image lies
// in (the caller's image or the ping buffer).
struct PostProcessRecorded {
  gpu::BufferHandle result;
  bool result_in_ping = false;
};

// Records the passes into `recorder`, ping-ponging between `image` (which is
// also written) and one new buffer. Out-of-range diffuse, denoise or global
// atmosphere parameters leave that pass out; a local mask of the wrong length
// is InvalidInput; a set token is Cancelled.
std::expected<std::optional<PostProcessRecorded>, gpu::GpuPreviewError> encode_post_process_passes(
    RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& image, std::uint32_t width,
    std::uint32_t height, const PostProcessInput& input, const CancelToken* cancel);

}  // namespace ambrisa::render
