#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/gpu/error.hpp"
#include "ambrisa/render/byte_budget_lru.hpp"
#include "ambrisa/render/draw_layer_cache.hpp"

namespace ambrisa::render {

// Bytes of cube LUT tables kept on the device between renders.
inline constexpr std::uint64_t kLutTableBudget = 33'554'432;
// Bytes of uploaded source pixels kept on the device between renders.
inline constexpr std::uint64_t kSourceCacheBudget = 536'870'912;

using Fingerprint = std::array<std::uint8_t, 32>;

// One uploaded source image: equal keys name the same pixels.
struct SourceCacheKey {
  Fingerprint fingerprint{};
  std::uint32_t width = 0, height = 0;
  std::uint64_t byte_length = 0;
  friend bool operator==(const SourceCacheKey&, const SourceCacheKey&) = default;
};

struct SourceCacheKeyHash {
  std::size_t operator()(const SourceCacheKey& key) const;
};

// Bytes of atmosphere masks kept on the device between renders.
inline constexpr std::uint64_t kAtmosphereMaskBudget = 268'435'456;

// One uploaded atmosphere mask. A local mask is named by its mask key and
// also by its size and the fingerprint of its values, so a mask that a crop,
// a lens correction or a new size changed is never served stale; the
// all-ones mask of the global atmosphere has an empty key.
struct AtmosphereMaskKey {
  std::string mask_key;
  std::uint32_t width = 0, height = 0;
  Fingerprint content{};
  friend bool operator==(const AtmosphereMaskKey&, const AtmosphereMaskKey&) = default;
};

struct AtmosphereMaskKeyHash {
  std::size_t operator()(const AtmosphereMaskKey& key) const;
};

// The output, readback and (when encoding) encoded buffers of the last preview size.
struct PreviewBuffers {
  gpu::BufferHandle output, readback, encoded;
  std::uint64_t output_size = 0, readback_size = 0;
};

// The engine's GPU device, its compute pipelines and parameter buffers, and
// the caches that keep device buffers between renders. Renders that share one
// context must not overlap between writing the shared parameter buffers and
// submitting their dispatches.
class RapidGpuContext {
 public:
  static std::expected<std::shared_ptr<RapidGpuContext>, gpu::GpuPreviewError> create(
      const gpu::DeviceOptions& options = {});

  const gpu::Device& device() const { return device_; }
  const gpu::ComputePipeline& encode_pipeline() const { return *encode_pipeline_; }
  const gpu::ComputePipeline& cube_lut_pipeline() const { return *cube_lut_pipeline_; }
  const gpu::ComputePipeline& preview_pipeline() const { return *preview_.pipeline; }
  // "Ambrisa Rapid preview parameters" (1008 bytes) and "Ambrisa Rapid tone curve" (2736 bytes).
  const gpu::BufferHandle& preview_params() const { return preview_.params; }
  const gpu::BufferHandle& preview_curve() const { return preview_.curve; }
  struct ToneEqualizerShaders {
    std::shared_ptr<gpu::ComputePipeline> extract, blur, coefficients, apply;
  };
  const ToneEqualizerShaders& tone_equalizer() const { return tone_equalizer_; }
  struct PostProcessShaders {
    std::shared_ptr<gpu::ComputePipeline> diffuse, denoise, atmosphere;
  };
  const PostProcessShaders& post_process() const { return post_process_; }
  struct ContrastEqualizerShaders {
    std::shared_ptr<gpu::ComputePipeline> decompose, finalize;
  };
  const ContrastEqualizerShaders& contrast_equalizer() const { return contrast_equalizer_; }
  struct DrawLayerShaders {
    std::shared_ptr<gpu::ComputePipeline> composite, brush;
  };
  const DrawLayerShaders& draw_layer_shaders() const { return draw_layer_shaders_; }
  // Uploaded atmosphere masks: the local ones by mask key, size and content,
  // the all-ones masks of the global atmosphere by size.
  ByteBudgetLru<AtmosphereMaskKey, gpu::BufferHandle, AtmosphereMaskKeyHash>& atmosphere_masks() {
    return atmosphere_masks_;
  }
  // "Ambrisa linear-to-sRGB RGBA8 parameters", 16 bytes.
  const gpu::BufferHandle& encode_params() const { return encode_params_; }
  // Cube LUT tables by the LUT's content key.
  ByteBudgetLru<std::string, gpu::BufferHandle>& lut_tables() { return lut_tables_; }
  // Uploaded source pixels.
  ByteBudgetLru<SourceCacheKey, gpu::BufferHandle, SourceCacheKeyHash>& source_cache() { return source_cache_; }

  // Draw layer rasters by their blob.
  DrawLayerCache& draw_layers() { return draw_layers_; }

  // The render's own key for its source pixels, taken by the next upload.
  std::shared_ptr<std::mutex> hint_mutex() const { return hint_mutex_; }
  std::shared_ptr<std::optional<Fingerprint>> hint_cell() const { return hint_; }

  std::mutex& preview_slot_mutex() { return preview_mutex_; }
  std::optional<PreviewBuffers>& preview_slot() { return preview_slot_; }

  struct PreviewShader {
    std::shared_ptr<gpu::ComputePipeline> pipeline;
    gpu::BufferHandle params, curve;
  };
  RapidGpuContext(gpu::Device device, std::shared_ptr<gpu::ComputePipeline> encode,
                  std::shared_ptr<gpu::ComputePipeline> cube_lut, gpu::BufferHandle encode_params,
                  PreviewShader preview, ToneEqualizerShaders tone_equalizer, PostProcessShaders post_process,
                  ContrastEqualizerShaders contrast_equalizer, DrawLayerShaders draw_layer_shaders);

 private:
  gpu::Device device_;
  std::shared_ptr<gpu::ComputePipeline> encode_pipeline_;
  std::shared_ptr<gpu::ComputePipeline> cube_lut_pipeline_;
  gpu::BufferHandle encode_params_;
  PreviewShader preview_;
  ToneEqualizerShaders tone_equalizer_;
  PostProcessShaders post_process_;
  ContrastEqualizerShaders contrast_equalizer_;
  DrawLayerShaders draw_layer_shaders_;
  ByteBudgetLru<AtmosphereMaskKey, gpu::BufferHandle, AtmosphereMaskKeyHash> atmosphere_masks_{
      kAtmosphereMaskBudget, LruEviction::AfterInsert};
  ByteBudgetLru<std::string, gpu::BufferHandle> lut_tables_{kLutTableBudget, LruEviction::AfterInsert};
  ByteBudgetLru<SourceCacheKey, gpu::BufferHandle, SourceCacheKeyHash> source_cache_{kSourceCacheBudget,
                                                                                    LruEviction::AfterInsert};
  DrawLayerCache draw_layers_;
  std::shared_ptr<std::mutex> hint_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<Fingerprint>> hint_ = std::make_shared<std::optional<Fingerprint>>();
  std::mutex preview_mutex_;
  std::optional<PreviewBuffers> preview_slot_;
};

}  // namespace ambrisa::render
