#pragma once

#include <string>

namespace ambrisa::gpu {

// The error of the GPU device and of every GPU pass. A pass that returns
// InvalidBufferSize or InvalidInput lets the render fall back to the CPU form.
enum class GpuErrorKind {
  NoAdapter,          // no Vulkan device offers a compute queue
  DeviceCreation,     // the device was refused; detail holds the reason
  InvalidBufferSize,  // a size overflows, exceeds a device limit or needs too tall a grid
  InvalidInput,       // parameters, sizes or lengths that do not fit the pass
  Cancelled,          // the render's cancellation was requested
  Mapping,            // a readback failed; detail holds the reason
  DeviceOperation,    // the device refused an object or a submission; detail holds the reason
};

struct GpuPreviewError {
  GpuErrorKind kind;
  std::string detail;

  // One sentence naming the GPU interface, with the detail where the kind has one.
  std::string message() const;
};

inline GpuPreviewError gpu_error(GpuErrorKind kind, std::string detail = {}) {
  return GpuPreviewError{kind, std::move(detail)};
}

}  // namespace ambrisa::gpu
