#pragma once

// The sizes every per-pixel pass over a whole image checks before it records
// anything: a pixel count that fits the shaders' 32-bit indices, an input
// buffer that holds the image, buffers the device can bind, and the grid.

#include <cstdint>
#include <expected>

#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

struct ImagePass {
  std::uint64_t pixel_count = 0;
  std::uint64_t bytes = 0;  // 16 per pixel
  gpu::DispatchGrid grid;
};

inline std::expected<ImagePass, gpu::GpuPreviewError> image_pass(const RapidGpuContext& context,
                                                                 const gpu::BufferHandle& input, std::uint32_t width,
                                                                 std::uint32_t height) {
  using gpu::GpuErrorKind;
  const std::uint64_t count = std::uint64_t{width} * height;
  if (count == 0 || count > 0xFFFFFFFFull) {
    return std::unexpected(gpu::gpu_error(GpuErrorKind::InvalidBufferSize, "the image has no pixels or more than 2^32"));
  }
  const std::uint64_t bytes = count * 16;
  if (input->size() < bytes) {
    return std::unexpected(gpu::gpu_error(GpuErrorKind::InvalidInput, "the input buffer is smaller than the image"));
  }
  for (std::uint64_t size : {input->size(), bytes}) {
    if (auto fits = context.device().check_storage_size(size); !fits) return std::unexpected(fits.error());
  }
  auto grid = gpu::dispatch_grid(count);
  if (!grid) return std::unexpected(grid.error());
  return ImagePass{count, bytes, *grid};
}

}  // namespace ambrisa::render
