#pragma once

// The encode and cube LUT passes. Each checks its buffers against the
// device's storage-buffer range at entry and answers InvalidBufferSize, so the
// caller can run the CPU form instead.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/render/cancel_token.hpp"
#include "ambrisa/render/cube_lut.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

using gpu::GpuPreviewError;

// Records the upload of linear RGBA pixels into a new storage buffer.
std::expected<gpu::BufferHandle, GpuPreviewError> upload_pixels(const RapidGpuContext& context,
                                                                gpu::CommandRecorder& recorder,
                                                                std::span<const float> pixels, std::string label);

// Records the linear-to-sRGB RGBA8 encode of `linear` (width x height
// pixels) into `output`, one packed word per pixel.
std::expected<void, GpuPreviewError> encode_srgb_rgba8_into(const RapidGpuContext& context,
                                                           gpu::CommandRecorder& recorder,
                                                           const gpu::BufferHandle& linear,
                                                           const gpu::BufferHandle& output, std::uint32_t width,
                                                           std::uint32_t height);

// Records the linear-to-sRGB RGBA8 encode of `linear` (width x height pixels);
// returns the buffer of packed words.
std::expected<gpu::BufferHandle, GpuPreviewError> encode_srgb_rgba8_pass(const RapidGpuContext& context,
                                                                         gpu::CommandRecorder& recorder,
                                                                         const gpu::BufferHandle& linear,
                                                                         std::uint32_t width, std::uint32_t height);

// Records the cube LUT pass; nothing (skipped, the input flows on) when the
// strength is not above 0. The table is uploaded once per key and cached.
std::expected<std::optional<gpu::BufferHandle>, GpuPreviewError> encode_cube_lut_pass(
    RapidGpuContext& context, gpu::CommandRecorder& recorder, const gpu::BufferHandle& input, std::uint32_t width,
    std::uint32_t height, const std::string& key, const CubeLut& lut, float strength, const CancelToken* cancel);

// Upload, encode and readback of a whole image.
std::expected<std::vector<std::uint32_t>, GpuPreviewError> gpu_encode_srgb_rgba8(const RapidGpuContext& context,
                                                                                 std::span<const float> pixels,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height);

// Upload, cube LUT and readback of a whole image (the input when skipped).
std::expected<std::vector<float>, GpuPreviewError> gpu_apply_cube_lut(RapidGpuContext& context,
                                                                      std::span<const float> pixels,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      const std::string& key, const CubeLut& lut,
                                                                      float strength, const CancelToken* cancel);

// The encode on the GPU, or its CPU form when there is no context or the
// device refuses the image's buffers (too large for its binding range).
std::vector<std::uint32_t> encode_srgb_rgba8(const RapidGpuContext* context, std::span<const float> pixels,
                                             std::uint32_t width, std::uint32_t height);

}  // namespace ambrisa::render
