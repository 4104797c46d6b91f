#pragma once

// The GPU-resident source cache and preview buffer slot of the context.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "ambrisa/render/gpu_context.hpp"

namespace ambrisa::render {

// Four 64-bit lanes over the bytes read 8 at a time (little-endian, the last
// chunk padded with zeros), written out little-endian.
Fingerprint content_fingerprint(std::span<const std::byte> bytes);

// Holds the render's source key until the render ends; the first upload
// takes it, and releasing the guard clears a hint no upload took.
class SourceCacheHintGuard {
 public:
  SourceCacheHintGuard(std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::optional<Fingerprint>> cell)
      : mutex_(std::move(mutex)), cell_(std::move(cell)) {}
  ~SourceCacheHintGuard();
  SourceCacheHintGuard(const SourceCacheHintGuard&) = delete;
  SourceCacheHintGuard& operator=(const SourceCacheHintGuard&) = delete;

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<std::optional<Fingerprint>> cell_;
};

SourceCacheHintGuard set_source_cache_hint(RapidGpuContext& context, const Fingerprint& key);

// A storage buffer holding exactly these RGBA pixels: from the cache when the
// same source was uploaded before, else uploaded now (and cached unless it is
// larger than the budget). With AMBRISA_GPU_TRACE present, timing lines go to
// standard error.
std::expected<gpu::BufferHandle, gpu::GpuPreviewError> upload_source_pixels(RapidGpuContext& context,
                                                                            std::span<const float> pixels,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height);

// The preview slot's buffers for these sizes; any change of size or of the
// encoding choice replaces all of them.
std::expected<PreviewBuffers, gpu::GpuPreviewError> preview_buffers(RapidGpuContext& context,
                                                                    std::uint64_t output_size,
                                                                    std::uint64_t readback_size, bool encode);

}  // namespace ambrisa::render
