/*
 * Brings up Vulkan for compute work and hands out buffers. Device::create fills one DeviceCore in
 * two steps: first the instance with optional validation, then, using that instance, the adapter,
 * its limits, the logical device and one queue. Devices and buffers share the core through
 * shared_ptr, so the Vulkan device outlives the buffers made from it. create_buffer makes a buffer
 * with its own memory, and create_buffer_with adds contents by a direct host write or through a
 * CommandRecorder. Failures come back as GpuPreviewError values, and destructors release whatever
 * had been built by then.
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "core.hpp"

namespace ambrisa::gpu {
namespace {

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// The user pointer is the DeviceCore that create_instance passes as pUserData, and its counter is
// what Device::validation_message_count reads. Severity and type are not looked at here: whatever
// passes the messenger's masks counts once, warnings as well as errors.
VKAPI_ATTR VkBool32 VKAPI_CALL on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                     VkDebugUtilsMessageTypeFlagsEXT,
                                                     const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                     void* user) {
  auto* core = static_cast<DeviceCore*>(user);
  core->validation_messages.fetch_add(1);
  std::fprintf(stderr, "ambrisa-gpu validation: %s\n", data && data->pMessage ? data->pMessage : "(no text)");
  // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would make that call
  // fail.
  return VK_FALSE;
}

// The first call, with a null array, yields the count and the second fills an array of that size.
// Because the layer name is null, an extension that only an explicitly enabled layer provides is
// not found here.
bool has_instance_extension(const char* name) {
  std::uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> all(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, all.data());
  for (const auto& e : all) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

bool has_layer(const char* name) {
  std::uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> all(count);
  vkEnumerateInstanceLayerProperties(&count, all.data());
  for (const auto& l : all) {
    if (std::strcmp(l.layerName, name) == 0) return true;
  }
  return false;
}

AdapterKind kind_of(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return AdapterKind::Discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return AdapterKind::Integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return AdapterKind::Virtual;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return AdapterKind::Cpu;
    default: return AdapterKind::Other;
  }
}

// Returns the index of the first queue family that can run compute, or nothing if there is none.
// If family 0 only transfers and families 1 and 2 both compute, the result is 1, even when 1 also
// does graphics and 2 does not.
std::optional<std::uint32_t> compute_family(VkPhysicalDevice physical) {
  std::uint32_t count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
  std::vector<VkQueueFamilyProperties> families(count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) && families[i].queueCount > 0) return i;
  }
  return std::nullopt;
}

// A missing validation layer is an error, but only when options.validation asks for it. Missing
// debug utils is tolerated without validation: the function pointers are then not loaded, and
// object names and pass labels are skipped.
std::expected<void, GpuPreviewError> create_instance(DeviceCore& core, const DeviceOptions& options) {
  std::vector<const char*> layers;
  std::vector<const char*> extensions;
  const bool debug_utils = has_instance_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  if (options.validation) {
    if (!has_layer(kValidationLayer)) {
      return std::unexpected(gpu_error(GpuErrorKind::DeviceCreation, "the Khronos validation layer is not installed"));
    }
    layers.push_back(kValidationLayer);
    // The validation layer provides this extension, so it is requested only together with the
    // layer. The VkValidationFeaturesEXT chained in below depends on it.
    extensions.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
  }
  // has_instance_extension does not see what the validation layer itself provides, so with
  // validation on the extension is requested even if debug_utils is false.
  if (debug_utils || options.validation) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "Ambrisa";
  app.pEngineName = "Ambrisa";
  // Vulkan 1.1 has vkGetPhysicalDeviceProperties2 and the maintenance3 properties in its core, and
  // read_limits uses both without enabling extensions.
  app.apiVersion = VK_API_VERSION_1_1;
  const VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
  auto features = vk_struct<VkValidationFeaturesEXT>(VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT);
  features.enabledValidationFeatureCount = 1;
  features.pEnabledValidationFeatures = enables;
  auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  // The create info points at features, enables and app, so these locals must stay in scope until
  // vkCreateInstance returns.
  info.pNext = options.validation ? &features : nullptr;
  info.pApplicationInfo = &app;
  info.enabledLayerCount = static_cast<std::uint32_t>(layers.size());
  info.ppEnabledLayerNames = layers.data();
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult result = vkCreateInstance(&info, nullptr, &core.instance);
  // Told apart from other failures so that a machine without a driver gets a plain sentence
  // instead of a result number. Both cases are reported as NoAdapter.
  if (result == VK_ERROR_INCOMPATIBLE_DRIVER) {
    return std::unexpected(gpu_error(GpuErrorKind::NoAdapter, "no Vulkan driver is installed"));
  }
  if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::NoAdapter, "vkCreateInstance", result));
#if defined(__SANITIZE_ADDRESS__)
  // The loader unloads the software driver with the last instance, and what
  // the driver keeps in its own globals is then reported as leaked at exit.
  // Sanitized builds keep it mapped (only when the loader has loaded it).
  static const bool pinned = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  (void)pinned;
#endif

  // These extension functions are looked up by name on the instance, and a lookup may yield null.
  // DeviceCore::name and CommandRecorder::dispatch test their pointers before calling.
  if (debug_utils || options.validation) {
    core.set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(core.instance, "vkSetDebugUtilsObjectNameEXT"));
    core.begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(core.instance, "vkCmdBeginDebugUtilsLabelEXT"));
    core.end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(core.instance, "vkCmdEndDebugUtilsLabelEXT"));
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(core.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (options.validation && create_messenger) {
      auto messenger = vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
      // Info and verbose messages are left out of the mask, so they are neither printed nor
      // counted.
      messenger.messageSeverity =
          VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      messenger.messageType =
          VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
      messenger.pfnUserCallback = on_validation_message;
      // The callback keeps this raw pointer, so the core must stay at one address for as long as
      // the messenger exists. Device::create allocates it with make_shared, and ~DeviceCore
      // destroys the messenger.
      messenger.pUserData = &core;
      create_messenger(core.instance, &messenger, nullptr, &core.messenger);
    }
  }
  return {};
}

DeviceLimits read_limits(VkPhysicalDevice physical, const DeviceOptions& options) {
  auto maintenance3 = vk_struct<VkPhysicalDeviceMaintenance3Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  auto properties = vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  properties.pNext = &maintenance3;
  vkGetPhysicalDeviceProperties2(physical, &properties);
  const VkPhysicalDeviceLimits& l = properties.properties.limits;
  DeviceLimits limits;
  limits.max_storage_buffer_range = l.maxStorageBufferRange;
  // The cap can lower the limit but not raise it, and 0 means no cap. A device range of 1000 bytes
  // with a cap of 400 gives 400, while a cap of 2000 leaves 1000. Later size checks see the
  // lowered value.
  if (options.storage_buffer_range_cap != 0 && options.storage_buffer_range_cap < limits.max_storage_buffer_range) {
    limits.max_storage_buffer_range = options.storage_buffer_range_cap;
  }
  limits.max_uniform_buffer_range = l.maxUniformBufferRange;
  // create_buffer gives each buffer its own allocation, so the largest single allocation bounds
  // the buffer size.
  limits.max_buffer_size = maintenance3.maxMemoryAllocationSize;
  for (int i = 0; i < 3; ++i) {
    limits.max_compute_workgroup_count[i] = l.maxComputeWorkGroupCount[i];
    limits.max_compute_workgroup_size[i] = l.maxComputeWorkGroupSize[i];
  }
  limits.max_compute_workgroup_invocations = l.maxComputeWorkGroupInvocations;
  limits.max_per_stage_storage_buffers = l.maxPerStageDescriptorStorageBuffers;
  limits.min_storage_buffer_offset_alignment = l.minStorageBufferOffsetAlignment;
  limits.min_uniform_buffer_offset_alignment = l.minUniformBufferOffsetAlignment;
  return limits;
}

std::expected<void, GpuPreviewError> choose_and_open(DeviceCore& core, const DeviceOptions& options) {
  std::uint32_t count = 0;
  VkResult result = vkEnumeratePhysicalDevices(core.instance, &count, nullptr);
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    return std::unexpected(vulkan_failure(GpuErrorKind::NoAdapter, "vkEnumeratePhysicalDevices", result));
  }
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(core.instance, &count, physicals.data());
  // The second call may report fewer devices than the first, and the leftover null entries must
  // not be queried.
  physicals.resize(count);
  std::vector<AdapterCandidate> candidates;
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical, &properties);
    // Candidates keep the order of physicals, so one index fits both lists. The last field is true
    // for an adapter with Vulkan 1.1 or later and a compute queue family.
    candidates.push_back({properties.deviceName, kind_of(properties.deviceType),
                          properties.apiVersion >= VK_API_VERSION_1_1 && compute_family(physical).has_value()});
  }
  const auto chosen = choose_adapter(candidates);
  if (!chosen) {
    return std::unexpected(gpu_error(GpuErrorKind::NoAdapter, count == 0 ? "the Vulkan driver reports no device"
                                                                         : "no Vulkan device has a compute queue"));
  }
  core.physical = physicals[*chosen];
  core.adapter_name = candidates[*chosen].name;
  core.adapter_kind = candidates[*chosen].kind;
  // The dereference relies on choose_adapter picking a candidate whose last field is true.
  core.queue_family = *compute_family(core.physical);
  core.limits = read_limits(core.physical, options);
  core.staged_uploads = options.staged_uploads;
  vkGetPhysicalDeviceMemoryProperties(core.physical, &core.memory);

  const float priority = 1.0f;
  auto queue = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueFamilyIndex = core.queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  auto info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  result = vkCreateDevice(core.physical, &info, nullptr, &core.device);
  if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::DeviceCreation, "vkCreateDevice", result));
  vkGetDeviceQueue(core.device, core.queue_family, 0, &core.queue);
  // Naming has to follow vkCreateDevice, because DeviceCore::name returns early while device is
  // null.
  core.name(VK_OBJECT_TYPE_DEVICE, handle_bits(core.device), "Ambrisa GPU device");
  core.name(VK_OBJECT_TYPE_QUEUE, handle_bits(core.queue), "Ambrisa GPU compute queue");
  return {};
}

// The transfer flags match what the recorder does with each kind: write_buffer copies from a
// Staging buffer into its target, and clear_buffer and copy_buffer need a transfer destination
// too. A Uniform buffer can be filled but not copied from, and a Readback buffer only receives.
VkBufferUsageFlags usage_of(BufferKind kind) {
  switch (kind) {
    case BufferKind::Storage:
      return VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    case BufferKind::Uniform: return VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    case BufferKind::Readback: return VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    case BufferKind::Staging: return VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  }
  return 0;
}

}  // namespace

// Each handle is tested because setup may have stopped half way. The device goes first, once its
// queue is idle, so the messenger can still report problems from destroying it. The instance goes
// last because the other two were created from it.
DeviceCore::~DeviceCore() {
  if (device) {
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
  }
  if (messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance) vkDestroyInstance(instance, nullptr);
}

void DeviceCore::name(VkObjectType type, std::uint64_t handle, const std::string& label) const {
  if (!set_object_name || !device) return;
  auto info = vk_struct<VkDebugUtilsObjectNameInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = label.c_str();
  set_object_name(device, &info);
}

// Bit i of bits permits memory type i. The first permitted type with both the required and the
// preferred flags wins at once; otherwise the first with the required flags is used. With bits
// 0b110, type 1 having only the required flags and type 2 having both sets, the result is 2; if
// type 2 lacked the preferred flags it would be 1. A required value of 0 accepts any permitted
// type.
std::expected<std::uint32_t, GpuPreviewError> DeviceCore::memory_type(std::uint32_t bits,
                                                                      VkMemoryPropertyFlags required,
                                                                      VkMemoryPropertyFlags preferred) const {
  std::optional<std::uint32_t> fallback;
  for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if (!(bits & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  if (fallback) return *fallback;
  return std::unexpected(gpu_error(GpuErrorKind::DeviceOperation, "the device offers no suitable memory type"));
}

Buffer::Buffer(std::shared_ptr<DeviceCore> core, std::string label, BufferKind kind, std::uint64_t size)
    : core_(std::move(core)), label_(std::move(label)), kind_(kind), size_(size) {}

// Handles are tested because create_buffer may give up after any step. The buffer is destroyed
// before the memory bound to it, and the GPU must have finished with both, which is why recorders
// keep handles in held.
Buffer::~Buffer() {
  if (mapped_) vkUnmapMemory(core_->device, memory_);
  if (buffer_) vkDestroyBuffer(core_->device, buffer_, nullptr);
  if (memory_) vkFreeMemory(core_->device, memory_, nullptr);
}

std::expected<Device, GpuPreviewError> Device::create(const DeviceOptions& options) {
  auto core = std::make_shared<DeviceCore>();
  if (auto made = create_instance(*core, options); !made) return std::unexpected(made.error());
  // On failure the last reference to the core is dropped on return, and ~DeviceCore releases what
  // the first step created.
  if (auto opened = choose_and_open(*core, options); !opened) return std::unexpected(opened.error());
  return Device(std::move(core));
}

const std::string& Device::adapter_name() const { return core_->adapter_name; }
AdapterKind Device::adapter_kind() const { return core_->adapter_kind; }
const DeviceLimits& Device::limits() const { return core_->limits; }
std::size_t Device::validation_message_count() const { return core_->validation_messages.load(); }

std::expected<void, GpuPreviewError> Device::check_storage_size(std::uint64_t bytes) const {
  if (bytes > core_->limits.max_storage_buffer_range) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize,
                                     std::to_string(bytes) + " bytes exceed the device's storage-buffer range of " +
                                         std::to_string(core_->limits.max_storage_buffer_range) + " bytes"));
  }
  return {};
}

// The Buffer object comes first, so an early return leaves partly created handles to ~Buffer. It
// remembers the requested size, not the rounded one, and later bounds checks use the requested
// size.
std::expected<BufferHandle, GpuPreviewError> Device::create_buffer(std::string label, BufferKind kind,
                                                                   std::uint64_t size) const {
  auto buffer = std::make_shared<Buffer>(core_, std::move(label), kind, size);
  // Vulkan has no empty buffers; whole 32-bit words keep fills and copies legal.
  const std::uint64_t allocated = size < 4 ? 4 : (size + 3) / 4 * 4;
  // Sizes 0 to 4 become 4, and 5 becomes 8. Near the top of the 64-bit range size + 3 wraps to a
  // small number, which shows as a rounded size below the requested one.
  if (allocated < size) return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize, "buffer size overflows"));
  auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = allocated;
  info.usage = usage_of(kind);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult result = vkCreateBuffer(core_->device, &info, nullptr, &buffer->buffer_);
  if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::InvalidBufferSize, "vkCreateBuffer", result));
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(core_->device, buffer->buffer_, &requirements);
  // Storage and Uniform buffers accept any permitted memory but prefer device-local. Readback must
  // be mappable and prefers cached memory, which the CPU reads faster. Staging must be mappable
  // and prefers coherent memory, which needs no flush.
  VkMemoryPropertyFlags required = 0, preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  if (kind == BufferKind::Readback) {
    required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  } else if (kind == BufferKind::Staging) {
    required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    preferred = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  }
  auto type = core_->memory_type(requirements.memoryTypeBits, required, preferred);
  if (!type) return std::unexpected(type.error());
  auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = *type;
  result = vkAllocateMemory(core_->device, &allocate, nullptr, &buffer->memory_);
  if (result != VK_SUCCESS) {
    return std::unexpected(vulkan_failure(GpuErrorKind::InvalidBufferSize, "vkAllocateMemory", result));
  }
  vkBindBufferMemory(core_->device, buffer->buffer_, buffer->memory_, 0);
  // The chosen type can have more flags than were asked for. Where CPU and GPU share memory, a
  // device-local type may also be host-visible, and create_buffer_with can then write to it
  // directly.
  const VkMemoryPropertyFlags flags = core_->memory.memoryTypes[*type].propertyFlags;
  buffer->host_coherent_ = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  buffer->host_visible_ = (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
  // Readback and Staging buffers stay mapped until ~Buffer. Storage and Uniform buffers are left
  // unmapped even in host-visible memory.
  if (required & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    void* pointer = nullptr;
    result = vkMapMemory(core_->device, buffer->memory_, 0, VK_WHOLE_SIZE, 0, &pointer);
    if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::Mapping, "vkMapMemory", result));
    buffer->mapped_ = static_cast<std::byte*>(pointer);
  }
  core_->name(VK_OBJECT_TYPE_BUFFER, handle_bits(buffer->buffer_), buffer->label_);
  return buffer;
}

// On the recorder route the contents arrive only once that recorder is submitted, and write_buffer
// takes only lengths that are multiples of four. With empty bytes it records nothing, so the new
// buffer's contents stay undefined.
std::expected<BufferHandle, GpuPreviewError> Device::create_buffer_with(std::string label, BufferKind kind,
                                                                        std::span<const std::byte> bytes,
                                                                        CommandRecorder& recorder) const {
  auto buffer = create_buffer(std::move(label), kind, bytes.size());
  if (!buffer) return buffer;
  Buffer& b = **buffer;
  if (!b.host_visible_ || bytes.empty() || core_->staged_uploads) {
    if (auto written = recorder.write_buffer(*buffer, 0, bytes); !written) return std::unexpected(written.error());
    return buffer;
  }
  // A new buffer no command has touched yet: host writes made before the
  // submission are visible to the device.
  void* pointer = b.mapped_;
  // A Storage or Uniform buffer has no lasting mapping, so it is mapped for this copy alone.
  // mapped_ stays null, which later tells the function to unmap again.
  if (!pointer) {
    const VkResult result = vkMapMemory(core_->device, b.memory_, 0, VK_WHOLE_SIZE, 0, &pointer);
    if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::Mapping, "vkMapMemory", result));
  }
  std::memcpy(pointer, bytes.data(), bytes.size());
  // Without coherence the device may not see host writes until they are flushed. The flush has to
  // precede the unmap, because the range must be mapped, and VK_WHOLE_SIZE spares aligning its end
  // by hand.
  if (!b.host_coherent_) {
    auto range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = b.memory_;
    range.size = VK_WHOLE_SIZE;
    vkFlushMappedMemoryRanges(core_->device, 1, &range);
  }
  if (!b.mapped_) vkUnmapMemory(core_->device, b.memory_);
  return buffer;
}

}  // namespace ambrisa::gpu
