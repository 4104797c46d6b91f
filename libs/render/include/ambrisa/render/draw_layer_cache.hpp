#pragma once

// Draw layer rasters kept on the device between renders, keyed by the
// layer's blob. An unchanged raster is not uploaded again; for a layer with
// strokes a CPU copy of the last upload finds the rectangle that changed, and
// only its rows are written.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/render/byte_budget_lru.hpp"

namespace ambrisa::render {

inline constexpr std::uint64_t kDrawLayerCacheBudget = 268'435'456;
// Rasters of more values than this keep no CPU copy.
inline constexpr std::uint64_t kDrawLayerShadowMaxValues = 16'777'216;

struct DrawLayerEntry {
  std::mutex mutex;  // guards every field below
  std::optional<std::vector<float>> shadow;
  gpu::BufferHandle source;
  gpu::BufferHandle painted;
  std::uint64_t raster_bytes = 0;
  std::string digest;
  std::uint32_t width = 0, height = 0;

  // The raster, its CPU copy and its painted raster, each when held.
  std::uint64_t charged_bytes() const;
};

struct DrawLayerSource {
  gpu::BufferHandle buffer;
  std::uint64_t bytes_written = 0;  // 0 when the cached raster was current
};

class DrawLayerCache {
 public:
  explicit DrawLayerCache(std::uint64_t budget = kDrawLayerCacheBudget) : entries_(budget, LruEviction::AfterInsert) {}

  // A storage buffer "Ambrisa draw layer source" holding `raster` (width x
  // height RGBA floats). The writes are submitted before this returns, so the
  // cached copy always describes what the device holds.
  std::expected<DrawLayerSource, gpu::GpuPreviewError> source(const gpu::Device& device, const std::string& key,
                                                              std::span<const float> raster, std::uint32_t width,
                                                              std::uint32_t height, bool has_strokes);

  // The buffer the layer's strokes are painted into: the entry's own when it
  // has one or the budget takes one more, else one for this render only.
  std::expected<gpu::BufferHandle, gpu::GpuPreviewError> painted_raster(const gpu::Device& device,
                                                                        const std::string& key, std::uint32_t width,
                                                                        std::uint32_t height);

  bool contains(const std::string& key) const { return entries_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  std::uint64_t bytes() const { return entries_.bytes(); }

 private:
  ByteBudgetLru<std::string, std::shared_ptr<DrawLayerEntry>> entries_;
};

}  // namespace ambrisa::render
