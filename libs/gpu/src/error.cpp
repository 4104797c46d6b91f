/*
 * Turns an error kind and its detail into a readable sentence, and wraps a failed Vulkan call as
 * an error that carries the call's name and numeric result.
 */
#include "ambrisa/gpu/error.hpp"

#include <string_view>

#include "core.hpp"

namespace ambrisa::gpu {

std::string GpuPreviewError::message() const {
  // With the detail "no queue", "Vulkan device creation failed." becomes "Vulkan device creation
  // failed: no queue." The last character is dropped unseen, so a sentence passed in must end with
  // its full stop.
  auto with_detail = [this](std::string_view sentence) {
    std::string text(sentence);
    if (!detail.empty()) {
      text.pop_back();  // the full stop goes after the detail
      text += ": " + detail + ".";
    }
    return text;
  };
  switch (kind) {
    case GpuErrorKind::NoAdapter:
      return with_detail("No compatible Vulkan compute adapter is available.");
    case GpuErrorKind::DeviceCreation:
      return with_detail("Vulkan device creation failed.");
    case GpuErrorKind::InvalidBufferSize:
      return with_detail("The GPU buffer size is invalid.");
    case GpuErrorKind::InvalidInput:
      return with_detail("The GPU preview input is not RGBA or has an invalid length.");
    case GpuErrorKind::Cancelled:
      // A cancellation ignores any detail.
      return "The GPU preview was cancelled.";
    case GpuErrorKind::Mapping:
      return with_detail("The GPU preview mapping failed.");
    case GpuErrorKind::DeviceOperation:
      return with_detail("The Vulkan device refused an operation.");
  }
  // Reached only when kind holds none of the values handled above.
  return "Unknown GPU error.";
}

GpuPreviewError vulkan_failure(GpuErrorKind kind, const char* what, VkResult result) {
  return gpu_error(kind, std::string(what) + " failed with Vulkan result " + std::to_string(static_cast<int>(result)));
}

}  // namespace ambrisa::gpu
