/*
 * Builds a compute pipeline from SPIR-V code and a list of binding kinds. Device::create_pipeline
 * makes the shader module, descriptor set layout, pipeline layout and pipeline in that order,
 * since each later object needs the earlier ones. The lasting handles are stored in a
 * ComputePipeline as they appear, so its destructor also cleans up after a failure half way.
 * CommandRecorder::dispatch later uses the same binding list to check and fill descriptor sets.
 */
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "core.hpp"

namespace ambrisa::gpu {

ComputePipeline::ComputePipeline(std::shared_ptr<DeviceCore> core, std::string label,
                                 std::vector<BindingKind> bindings)
    : core_(std::move(core)), label_(std::move(label)), bindings_(std::move(bindings)) {}

// Releases in reverse order of creation and skips handles that were not created. Recorded commands
// that use the pipeline must have finished by now.
ComputePipeline::~ComputePipeline() {
  if (pipeline_) vkDestroyPipeline(core_->device, pipeline_, nullptr);
  if (pipeline_layout_) vkDestroyPipelineLayout(core_->device, pipeline_layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(core_->device, set_layout_, nullptr);
}

std::expected<std::shared_ptr<ComputePipeline>, GpuPreviewError> Device::create_pipeline(
    const PipelineDescription& description) const {
  auto pipeline = std::make_shared<ComputePipeline>(core_, description.pipeline_label, description.bindings);
  VkDevice device = core_->device;

  auto module_info = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
  // codeSize counts bytes although pCode points at 32-bit words, hence size_bytes and not size.
  module_info.codeSize = description.spirv.size_bytes();
  module_info.pCode = description.spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  VkResult result = vkCreateShaderModule(device, &module_info, nullptr, &module);
  if (result != VK_SUCCESS) {
    return std::unexpected(vulkan_failure(GpuErrorKind::DeviceOperation, "vkCreateShaderModule", result));
  }
  core_->name(VK_OBJECT_TYPE_SHADER_MODULE, handle_bits(module), description.module_label);

  std::vector<VkDescriptorSetLayoutBinding> bindings;
  // The position in the list is the binding number in the shader, and dispatch numbers its buffers
  // the same way. Read-only and read-write storage share one descriptor type; the difference
  // matters only for dispatch's hazard tracking.
  for (std::uint32_t i = 0; i < description.bindings.size(); ++i) {
    VkDescriptorSetLayoutBinding binding{};
    binding.binding = i;
    binding.descriptorType = description.bindings[i] == BindingKind::Uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                                                             : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    bindings.push_back(binding);
  }
  auto set_info = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = static_cast<std::uint32_t>(bindings.size());
  set_info.pBindings = bindings.data();
  result = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pipeline->set_layout_);
  // Each step runs only if the one before succeeded, and a failure falls through with result
  // intact. All outcomes therefore pass the single vkDestroyShaderModule below, and the module
  // does not leak.
  if (result == VK_SUCCESS) {
    core_->name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, handle_bits(pipeline->set_layout_), description.layout_label);
    auto layout_info = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &pipeline->set_layout_;
    result = vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline->pipeline_layout_);
  }
  if (result == VK_SUCCESS) {
    core_->name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, handle_bits(pipeline->pipeline_layout_),
                description.pipeline_label + " layout");
    auto info = vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = description.entry_point.c_str();
    info.layout = pipeline->pipeline_layout_;
    result = vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline->pipeline_);
  }
  vkDestroyShaderModule(device, module, nullptr);  // the pipeline keeps what it needs
  if (result != VK_SUCCESS) {
    return std::unexpected(vulkan_failure(GpuErrorKind::DeviceOperation, "creating a compute pipeline", result));
  }
  core_->name(VK_OBJECT_TYPE_PIPELINE, handle_bits(pipeline->pipeline_), description.pipeline_label);
  return pipeline;
}

}  // namespace ambrisa::gpu
