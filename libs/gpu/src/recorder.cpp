/*
 * Records copies, fills and compute dispatches into one command buffer, then submits it and waits
 * for it. Before a command is recorded, State::access compares its buffers with those used since
 * the last barrier and adds a barrier on conflict, so callers place none themselves.
 * Device::submit moves the recorder into a Submission, which keeps the used buffers alive until
 * its fence has signalled. Errors that a call cannot return are stored in State and reported by
 * submit. The order is therefore begin, record, submit, wait.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "core.hpp"

namespace ambrisa::gpu {
namespace {

// A pool has room for 32 sets and 32 * 8 = 256 descriptors of each of the two types, storage and
// uniform.
constexpr std::uint32_t kSetsPerPool = 32;
constexpr std::uint32_t kDescriptorsPerSet = 8;

}  // namespace

// Lives behind a unique_ptr, so moving a CommandRecorder moves one pointer and leaves the State
// where it is. A null pointer marks a recorder that has been moved from.
struct CommandRecorder::State {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> descriptor_pools;
  // Starts out as full, so the first allocate_set creates a pool.
  std::uint32_t sets_in_pool = kSetsPerPool;
  std::vector<BufferHandle> held;  // alive until the submission has finished
  // Tracking is by whole buffer: two writes to separate parts of one buffer still count as a
  // conflict.
  std::unordered_set<VkBuffer> read_since_barrier;
  std::unordered_set<VkBuffer> written_since_barrier;
  std::optional<GpuPreviewError> failure;  // the first failure; submission reports it

  // Records a barrier first when this command reads something written, or
  // writes something read or written, since the last barrier.
  void access(const std::vector<VkBuffer>& reads, const std::vector<VkBuffer>& writes) {
    // Take a fill of A, then a dispatch that reads A and writes B: A is in the written set, so a
    // barrier comes first. Another dispatch reading A and writing C needs none, since two reads do
    // not conflict. A later write to A does, because A has been read since that barrier.
    bool hazard = false;
    for (VkBuffer b : reads) hazard = hazard || written_since_barrier.contains(b);
    for (VkBuffer b : writes) hazard = hazard || written_since_barrier.contains(b) || read_since_barrier.contains(b);
    if (hazard) barrier();
    // Inserted after the barrier, which empties both sets; the other way round, this command's own
    // accesses would be forgotten.
    read_since_barrier.insert(reads.begin(), reads.end());
    written_since_barrier.insert(writes.begin(), writes.end());
  }

  // A global memory barrier covers all buffers, not just the conflicting one, which is why both
  // sets can be emptied. A write after a read needs only the ordering of stages, so srcAccessMask
  // lists no read flags.
  void barrier() {
    auto memory = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    memory.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_UNIFORM_READ_BIT |
                           VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    const VkPipelineStageFlags stages = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    vkCmdPipelineBarrier(commands, stages, stages, 0, 1, &memory, 0, nullptr, 0, nullptr);
    read_since_barrier.clear();
    written_since_barrier.clear();
  }

  void fail(GpuPreviewError error) {
    if (!failure) failure = std::move(error);
  }

  // Takes sets from the newest pool and opens another once 32 are used, so the 33rd set comes from
  // a second pool. Sets are not freed singly but go with their pools in ~CommandRecorder. A null
  // return means failure has been set, and dispatch relies on that.
  VkDescriptorSet allocate_set(VkDescriptorSetLayout layout) {
    if (sets_in_pool == kSetsPerPool) {
      const VkDescriptorPoolSize sizes[] = {
          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerPool * kDescriptorsPerSet},
          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kSetsPerPool * kDescriptorsPerSet},
      };
      auto info = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
      info.maxSets = kSetsPerPool;
      info.poolSizeCount = 2;
      info.pPoolSizes = sizes;
      VkDescriptorPool pool_handle = VK_NULL_HANDLE;
      const VkResult result = vkCreateDescriptorPool(core->device, &info, nullptr, &pool_handle);
      if (result != VK_SUCCESS) {
        fail(vulkan_failure(GpuErrorKind::DeviceOperation, "vkCreateDescriptorPool", result));
        return VK_NULL_HANDLE;
      }
      descriptor_pools.push_back(pool_handle);
      sets_in_pool = 0;
    }
    auto info = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    info.descriptorPool = descriptor_pools.back();
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    const VkResult result = vkAllocateDescriptorSets(core->device, &info, &set);
    if (result != VK_SUCCESS) {
      fail(vulkan_failure(GpuErrorKind::DeviceOperation, "vkAllocateDescriptorSets", result));
      return VK_NULL_HANDLE;
    }
    ++sets_in_pool;
    return set;
  }
};

// Leaves the command buffer open for recording. A constructor has no return value for errors, so a
// failed step is stored with fail and surfaces in submit.
CommandRecorder::CommandRecorder(std::shared_ptr<DeviceCore> core, std::string label)
    : state_(std::make_unique<State>()) {
  state_->core = std::move(core);
  state_->label = std::move(label);
  VkDevice device = state_->core->device;
  auto pool_info = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // The commands are recorded once and submitted once; this flag and ONE_TIME_SUBMIT below tell
  // the driver so.
  pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool_info.queueFamilyIndex = state_->core->queue_family;
  VkResult result = vkCreateCommandPool(device, &pool_info, nullptr, &state_->pool);
  if (result != VK_SUCCESS) {
    state_->fail(vulkan_failure(GpuErrorKind::DeviceOperation, "vkCreateCommandPool", result));
    return;
  }
  auto allocate = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  allocate.commandPool = state_->pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  result = vkAllocateCommandBuffers(device, &allocate, &state_->commands);
  if (result != VK_SUCCESS) {
    state_->fail(vulkan_failure(GpuErrorKind::DeviceOperation, "vkAllocateCommandBuffers", result));
    state_->commands = VK_NULL_HANDLE;
    return;
  }
  state_->core->name(VK_OBJECT_TYPE_COMMAND_BUFFER, handle_bits(state_->commands), state_->label);
  auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(state_->commands, &begin);
}

CommandRecorder::CommandRecorder(CommandRecorder&&) noexcept = default;

// Must not run while the GPU is still executing the commands, so Submission waits on its fence
// first. Destroying the command pool also frees its command buffer. The held buffers are let go
// afterwards, when state_ itself is destroyed.
CommandRecorder::~CommandRecorder() {
  if (!state_) return;
  VkDevice device = state_->core->device;
  for (VkDescriptorPool pool : state_->descriptor_pools) vkDestroyDescriptorPool(device, pool, nullptr);
  if (state_->pool) vkDestroyCommandPool(device, state_->pool, nullptr);
}

// The bytes are copied into a staging buffer at once, so the caller may free them on return even
// though the GPU copies only after submission. Each write gets its own staging buffer, and a later
// write cannot disturb the data of an earlier one.
std::expected<void, GpuPreviewError> CommandRecorder::write_buffer(const BufferHandle& target, std::uint64_t offset,
                                                                   std::span<const std::byte> bytes) {
  // Once offset is known to be within the buffer, the subtraction cannot wrap, whereas offset plus
  // length could. In a 16-byte buffer, 8 bytes at offset 8 fit, but at offset 12 only 4 remain and
  // the write is refused. Offset and length must also be multiples of four.
  if (offset > target->size() || bytes.size() > target->size() - offset || offset % 4 || bytes.size() % 4) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize,
                                     "a write of " + std::to_string(bytes.size()) + " bytes at offset " +
                                         std::to_string(offset) + " does not fit the buffer \"" + target->label() +
                                         "\""));
  }
  if (bytes.empty()) return {};
  Device device(state_->core);
  auto staging = device.create_buffer(target->label() + " (staging)", BufferKind::Staging, bytes.size());
  if (!staging) return std::unexpected(staging.error());
  // create_buffer keeps Staging memory mapped, so no map call is needed here.
  std::memcpy((*staging)->mapped().data(), bytes.data(), bytes.size());
  if (!(*staging)->host_coherent_) {
    auto range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = (*staging)->memory_;
    range.size = VK_WHOLE_SIZE;
    vkFlushMappedMemoryRanges(state_->core->device, 1, &range);
  }
  // Has to come before the copy is recorded, because the barrier it may add must stand ahead of
  // the copy in the command buffer.
  state_->access({(*staging)->vk_buffer()}, {target->vk_buffer()});
  VkBufferCopy region{0, offset, bytes.size()};
  vkCmdCopyBuffer(state_->commands, (*staging)->vk_buffer(), target->vk_buffer(), 1, &region);
  state_->held.push_back(*staging);
  state_->held.push_back(target);
  return {};
}

// Fills the whole allocation with zeros, including the padding that create_buffer adds to round up
// the size.
void CommandRecorder::clear_buffer(const BufferHandle& target) {
  state_->access({}, {target->vk_buffer()});
  vkCmdFillBuffer(state_->commands, target->vk_buffer(), 0, VK_WHOLE_SIZE, 0);
  state_->held.push_back(target);
}

// Copies from the start of one buffer to the start of the other. There is no return value, so an
// oversized copy is stored as the failure and makes submit refuse the whole recording.
void CommandRecorder::copy_buffer(const BufferHandle& source, const BufferHandle& target, std::uint64_t size) {
  if (size > source->size() || size > target->size()) {
    state_->fail(gpu_error(GpuErrorKind::InvalidBufferSize, "a copy of " + std::to_string(size) +
                                                                " bytes is larger than its buffers"));
    return;
  }
  // Vulkan does not allow a copy region of zero length.
  if (size == 0) return;
  state_->access({source->vk_buffer()}, {target->vk_buffer()});
  VkBufferCopy region{0, 0, size};
  vkCmdCopyBuffer(state_->commands, source->vk_buffer(), target->vk_buffer(), 1, &region);
  state_->held.push_back(source);
  state_->held.push_back(target);
}

// The checks come before any command is recorded, so a refused dispatch leaves the command buffer
// as it was. The pipeline is not added to held: the caller must keep it alive until the submission
// has finished.
std::expected<void, GpuPreviewError> CommandRecorder::dispatch(std::string_view pass_label,
                                                               const ComputePipeline& pipeline,
                                                               std::span<const BufferHandle> bindings,
                                                               DispatchGrid grid) {
  const DeviceLimits& limits = state_->core->limits;
  if (bindings.size() != pipeline.bindings().size()) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidInput, "the pass \"" + std::string(pass_label) + "\" binds " +
                                                                     std::to_string(bindings.size()) + " buffers"));
  }
  if (grid.x > limits.max_compute_workgroup_count[0] || grid.y > limits.max_compute_workgroup_count[1]) {
    return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize, "the dispatch grid exceeds the device's limit"));
  }
  std::vector<VkDescriptorBufferInfo> infos(bindings.size());
  std::vector<VkWriteDescriptorSet> writes(bindings.size());
  std::vector<VkBuffer> reads, written;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Buffer& buffer = *bindings[i];
    const BindingKind kind = pipeline.bindings()[i];
    const bool uniform = kind == BindingKind::Uniform;
    const std::uint64_t limit = uniform ? limits.max_uniform_buffer_range : limits.max_storage_buffer_range;
    // The buffer's kind must match its slot, so Readback and Staging buffers cannot be bound at
    // all. A size equal to the limit still passes, and for storage that limit may have been
    // lowered by the cap in DeviceOptions.
    if (buffer.size() > limit || (uniform ? buffer.kind() != BufferKind::Uniform : buffer.kind() != BufferKind::Storage)) {
      return std::unexpected(gpu_error(GpuErrorKind::InvalidBufferSize,
                                       "the buffer \"" + buffer.label() + "\" of " + std::to_string(buffer.size()) +
                                           " bytes cannot be bound at binding " + std::to_string(i)));
    }
    (kind == BindingKind::ReadWriteStorage ? written : reads).push_back(buffer.vk_buffer());
    // The range runs to the end of the allocation, so a buffer created with 5 bytes is bound with
    // 8.
    infos[i] = {buffer.vk_buffer(), 0, VK_WHOLE_SIZE};
  }
  const VkDescriptorSet set = state_->allocate_set(pipeline.set_layout_);
  // failure keeps the recorder's first error, which may be older than the one that stopped
  // allocate_set.
  if (!set) return std::unexpected(*state_->failure);
  state_->core->name(VK_OBJECT_TYPE_DESCRIPTOR_SET, handle_bits(set), std::string(pass_label) + " bind group");
  // Each write points into infos, which was given its full size up front. Growing it after this
  // point could move its elements and leave the pointers dangling.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    writes[i] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[i].dstSet = set;
    writes[i].dstBinding = static_cast<std::uint32_t>(i);
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = pipeline.bindings()[i] == BindingKind::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                                              : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  // The set must be written before it is bound. Each dispatch takes a new set, so this does not
  // alter one that an earlier recorded command uses.
  vkUpdateDescriptorSets(state_->core->device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);

  state_->access(reads, written);
  const std::string label(pass_label);
  if (state_->core->begin_label) {
    auto debug = vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
    debug.pLabelName = label.c_str();
    state_->core->begin_label(state_->commands, &debug);
  }
  vkCmdBindPipeline(state_->commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_);
  vkCmdBindDescriptorSets(state_->commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline_layout_, 0, 1, &set, 0,
                          nullptr);
  vkCmdDispatch(state_->commands, grid.x, grid.y, 1);
  if (state_->core->end_label) state_->core->end_label(state_->commands);
  state_->held.insert(state_->held.end(), bindings.begin(), bindings.end());
  return {};
}

CommandRecorder Device::begin(std::string label) const { return CommandRecorder(core_, std::move(label)); }

// Takes the recorder by value: an early return destroys it along with its unsubmitted commands,
// and success moves it into the Submission. A stored failure is reported before anything reaches
// the queue.
std::expected<std::unique_ptr<Submission>, GpuPreviewError> Device::submit(CommandRecorder recorder) const {
  auto& state = *recorder.state_;
  if (state.failure) return std::unexpected(*state.failure);
  // Device writes become visible to the host once the fence has signalled.
  auto to_host = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  to_host.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(state.commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0, nullptr, 0, nullptr);
  VkResult result = vkEndCommandBuffer(state.commands);
  if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::DeviceOperation, "vkEndCommandBuffer", result));
  auto fence_info = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  VkFence fence = VK_NULL_HANDLE;
  result = vkCreateFence(core_->device, &fence_info, nullptr, &fence);
  if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::DeviceOperation, "vkCreateFence", result));
  auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &state.commands;
  {
    // Vulkan requires that a queue is not used by two threads at once, and Devices that share a
    // core share its queue.
    std::lock_guard lock(core_->queue_mutex);
    result = vkQueueSubmit(core_->queue, 1, &submit, fence);
  }
  if (result != VK_SUCCESS) {
    vkDestroyFence(core_->device, fence, nullptr);
    return std::unexpected(vulkan_failure(GpuErrorKind::DeviceOperation, "vkQueueSubmit", result));
  }
  return std::make_unique<Submission>(core_, std::make_unique<CommandRecorder>(std::move(recorder)), fence);
}

// Blocks until the GPU is done. The Submission ends with this call, which lets go of the recorder
// and the buffers it held.
std::expected<void, GpuPreviewError> Device::run(CommandRecorder recorder) const {
  auto submission = submit(std::move(recorder));
  if (!submission) return std::unexpected(submission.error());
  return (*submission)->wait();
}

Submission::Submission(std::shared_ptr<DeviceCore> core, std::unique_ptr<CommandRecorder> recorder, VkFence fence)
    : core_(std::move(core)), recorder_(std::move(recorder)), fence_(fence) {}

// Waits here if wait was not called or did not succeed, because the pools and held buffers must
// not be released while the GPU may use them.
Submission::~Submission() {
  if (!done_) vkWaitForFences(core_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
  recorder_.reset();
  vkDestroyFence(core_->device, fence_, nullptr);
}

// Blocks without a time limit; after one success, further calls return at once. On an error done_
// stays false, so the destructor waits again.
std::expected<void, GpuPreviewError> Submission::wait() {
  if (done_) return {};
  const VkResult result = vkWaitForFences(core_->device, 1, &fence_, VK_TRUE, UINT64_MAX);
  if (result != VK_SUCCESS) return std::unexpected(vulkan_failure(GpuErrorKind::Mapping, "waiting for the GPU", result));
  done_ = true;
  // Readback memory that is not coherent may look stale to the CPU until it is invalidated, and
  // this must follow the fence. Buffers of other kinds are skipped, and one that appears twice in
  // held is merely invalidated twice.
  for (const BufferHandle& buffer : recorder_->state_->held) {
    if (buffer->kind() != BufferKind::Readback || buffer->host_coherent_) continue;
    auto range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = buffer->memory_;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(core_->device, 1, &range);
  }
  return {};
}

}  // namespace ambrisa::gpu
