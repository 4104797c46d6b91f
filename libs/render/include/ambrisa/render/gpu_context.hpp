#pragma once

#include <expected>
#include <memory>
#include <string>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/gpu/error.hpp"
#include "ambrisa/render/byte_budget_lru.hpp"

namespace ambrisa::render {

// Bytes of cube LUT tables kept on the device between renders.
inline constexpr std::uint64_t kLutTableBudget = 33'554'432;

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
  // "Ambrisa linear-to-sRGB RGBA8 parameters", 16 bytes.
  const gpu::BufferHandle& encode_params() const { return encode_params_; }
  // Cube LUT tables by the LUT's content key.
  ByteBudgetLru<std::string, gpu::BufferHandle>& lut_tables() { return lut_tables_; }

  RapidGpuContext(gpu::Device device, std::shared_ptr<gpu::ComputePipeline> encode,
                  std::shared_ptr<gpu::ComputePipeline> cube_lut, gpu::BufferHandle encode_params);

 private:
  gpu::Device device_;
  std::shared_ptr<gpu::ComputePipeline> encode_pipeline_;
  std::shared_ptr<gpu::ComputePipeline> cube_lut_pipeline_;
  gpu::BufferHandle encode_params_;
  ByteBudgetLru<std::string, gpu::BufferHandle> lut_tables_{kLutTableBudget, LruEviction::AfterInsert};
};

}  // namespace ambrisa::render
