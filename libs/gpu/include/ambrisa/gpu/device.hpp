#pragma once

// A small layer over Vulkan compute: one device and compute queue, buffers,
// compute pipelines with one descriptor set each, command recording with the
// barriers between passes, and fences for map-and-wait. Every object carries a
// debug name. The device and everything made from it may be shared between
// threads; one CommandRecorder belongs to one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan.h>

#include "ambrisa/gpu/adapter.hpp"
#include "ambrisa/gpu/dispatch.hpp"
#include "ambrisa/gpu/error.hpp"

namespace ambrisa::gpu {

struct DeviceCore;

struct DeviceOptions {
  // Turns on the Khronos validation layer with synchronization validation;
  // its messages are counted (validation_message_count) and printed.
  bool validation = false;
  // When non-zero, the storage-buffer range the device reports is lowered to
  // this many bytes (to exercise the CPU fallback on a device with a large limit).
  std::uint64_t storage_buffer_range_cap = 0;
  // Initial data always goes through staging copies recorded into the
  // caller's stream, as on a device whose storage memory the host cannot map
  // (to exercise that path on a device where it can).
  bool staged_uploads = false;
};

// Limits read from the chosen device.
struct DeviceLimits {
  std::uint64_t max_storage_buffer_range = 0;
  std::uint64_t max_uniform_buffer_range = 0;
  std::uint64_t max_buffer_size = 0;
  std::array<std::uint32_t, 3> max_compute_workgroup_count{};
  std::array<std::uint32_t, 3> max_compute_workgroup_size{};
  std::uint32_t max_compute_workgroup_invocations = 0;
  std::uint32_t max_per_stage_storage_buffers = 0;
  std::uint64_t min_storage_buffer_offset_alignment = 0;
  std::uint64_t min_uniform_buffer_offset_alignment = 0;
};

enum class BufferKind {
  Storage,   // device-local pixels and tables; copy source and destination
  Uniform,   // parameter blocks; copy destination
  Readback,  // host-visible (cached where offered) copy destination, mapped for reading
  Staging,   // host-visible copy source for initial data
};

class Buffer {
 public:
  Buffer(std::shared_ptr<DeviceCore> core, std::string label, BufferKind kind, std::uint64_t size);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  const std::string& label() const { return label_; }
  BufferKind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }

  // Readback and staging buffers only: their mapped bytes.
  std::span<std::byte> mapped() const { return {mapped_, mapped_ ? size_ : 0}; }

  VkBuffer vk_buffer() const { return buffer_; }

 private:
  friend class Device;
  friend class CommandRecorder;
  friend class Submission;
  std::shared_ptr<DeviceCore> core_;
  std::string label_;
  BufferKind kind_;
  std::uint64_t size_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  bool host_coherent_ = true;
  bool host_visible_ = false;
  std::byte* mapped_ = nullptr;
};

using BufferHandle = std::shared_ptr<Buffer>;

enum class BindingKind { ReadStorage, ReadWriteStorage, Uniform };

struct PipelineDescription {
  std::string module_label;
  std::string layout_label;     // the bind-group layout's label
  std::string pipeline_label;
  std::span<const std::uint32_t> spirv;
  std::string entry_point = "main";
  std::vector<BindingKind> bindings;  // binding i of set 0
};

class ComputePipeline {
 public:
  ComputePipeline(std::shared_ptr<DeviceCore> core, std::string label, std::vector<BindingKind> bindings);
  ~ComputePipeline();
  ComputePipeline(const ComputePipeline&) = delete;
  ComputePipeline& operator=(const ComputePipeline&) = delete;

  const std::string& label() const { return label_; }
  const std::vector<BindingKind>& bindings() const { return bindings_; }

 private:
  friend class Device;
  friend class CommandRecorder;
  std::shared_ptr<DeviceCore> core_;
  std::string label_;
  std::vector<BindingKind> bindings_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
};

class Submission;

// Records transfers and dispatches into one command buffer. Between two
// commands that touch the same buffer with a write on either side it records
// a memory barrier (Vulkan orders nothing by itself); it keeps every buffer it
// was given alive until its submission has finished.
class CommandRecorder {
 public:
  CommandRecorder(std::shared_ptr<DeviceCore> core, std::string label);
  ~CommandRecorder();
  CommandRecorder(CommandRecorder&&) noexcept;
  CommandRecorder& operator=(CommandRecorder&&) = delete;

  // Writes bytes into a buffer at an offset, through a staging buffer.
  std::expected<void, GpuPreviewError> write_buffer(const BufferHandle& target, std::uint64_t offset,
                                                    std::span<const std::byte> bytes);
  // Fills a whole buffer with zeros.
  void clear_buffer(const BufferHandle& target);
  void copy_buffer(const BufferHandle& source, const BufferHandle& target, std::uint64_t size);
  // One compute pass: binds the buffers as set 0 (binding i = bindings[i]) and
  // dispatches the grid. Refuses buffers that exceed the device's binding ranges.
  std::expected<void, GpuPreviewError> dispatch(std::string_view pass_label, const ComputePipeline& pipeline,
                                                std::span<const BufferHandle> bindings, DispatchGrid grid);

 private:
  friend class Device;
  friend class Submission;
  struct State;
  std::unique_ptr<State> state_;
};

// A submitted command buffer; wait() blocks until the device has finished it.
class Submission {
 public:
  Submission(std::shared_ptr<DeviceCore> core, std::unique_ptr<CommandRecorder> recorder, VkFence fence);
  ~Submission();
  Submission(const Submission&) = delete;
  Submission& operator=(const Submission&) = delete;
  std::expected<void, GpuPreviewError> wait();

 private:
  std::shared_ptr<DeviceCore> core_;
  std::unique_ptr<CommandRecorder> recorder_;
  VkFence fence_;
  bool done_ = false;
};

class Device {
 public:
  // Chooses the best adapter (discrete, integrated, virtual, CPU) with a
  // compute queue and creates the device with one compute queue.
  static std::expected<Device, GpuPreviewError> create(const DeviceOptions& options = {});

  const std::string& adapter_name() const;
  AdapterKind adapter_kind() const;
  const DeviceLimits& limits() const;

  // Refuses a storage binding larger than the device allows (InvalidBufferSize).
  std::expected<void, GpuPreviewError> check_storage_size(std::uint64_t bytes) const;

  std::expected<BufferHandle, GpuPreviewError> create_buffer(std::string label, BufferKind kind,
                                                             std::uint64_t size) const;
  // A new buffer holding `bytes`: written straight into its memory when the
  // host can see it (integrated and CPU devices), else through a staging copy
  // recorded into `recorder`.
  std::expected<BufferHandle, GpuPreviewError> create_buffer_with(std::string label, BufferKind kind,
                                                                  std::span<const std::byte> bytes,
                                                                  CommandRecorder& recorder) const;
  std::expected<std::shared_ptr<ComputePipeline>, GpuPreviewError> create_pipeline(
      const PipelineDescription& description) const;
  CommandRecorder begin(std::string label) const;
  std::expected<std::unique_ptr<Submission>, GpuPreviewError> submit(CommandRecorder recorder) const;
  // Submits and waits.
  std::expected<void, GpuPreviewError> run(CommandRecorder recorder) const;

  // Validation messages seen so far (with DeviceOptions::validation).
  std::size_t validation_message_count() const;

 private:
  friend class CommandRecorder;
  explicit Device(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
  std::shared_ptr<DeviceCore> core_;
};

}  // namespace ambrisa::gpu
