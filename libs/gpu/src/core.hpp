#pragma once

// The shared state behind Device, Buffer, ComputePipeline and CommandRecorder.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include <vulkan/vulkan.h>

#include "ambrisa/gpu/device.hpp"

namespace ambrisa::gpu {

struct DeviceCore {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  std::mutex queue_mutex;  // vkQueueSubmit needs the queue to itself

  std::string adapter_name;
  AdapterKind adapter_kind = AdapterKind::Other;
  DeviceLimits limits;
  bool staged_uploads = false;  // DeviceOptions::staged_uploads
  VkPhysicalDeviceMemoryProperties memory{};

  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  PFN_vkCmdBeginDebugUtilsLabelEXT begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT end_label = nullptr;
  std::atomic<std::size_t> validation_messages{0};

  DeviceCore() = default;
  DeviceCore(const DeviceCore&) = delete;
  DeviceCore& operator=(const DeviceCore&) = delete;
  ~DeviceCore();

  void name(VkObjectType type, std::uint64_t handle, const std::string& label) const;
  // A memory type allowed by `bits` with all of `required`, preferring one with `preferred` too.
  std::expected<std::uint32_t, GpuPreviewError> memory_type(std::uint32_t bits, VkMemoryPropertyFlags required,
                                                            VkMemoryPropertyFlags preferred) const;
};

// "<what> failed with Vulkan result <code>".
GpuPreviewError vulkan_failure(GpuErrorKind kind, const char* what, VkResult result);

// A zeroed Vulkan structure with its type tag set.
template <typename T>
T vk_struct(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

template <typename Handle>
std::uint64_t handle_bits(Handle handle) {
  return reinterpret_cast<std::uint64_t>(handle);
}

}  // namespace ambrisa::gpu
