/*
 * Exercises the GPU device against a Vulkan driver: adapter lookup, reported limits,
 * bounds-checked buffer writes, and a compute dispatch whose output is read back. The usual path
 * creates buffers and a pipeline, records commands into a recorder from begin(), moves that
 * recorder into run(), and only then looks at mapped readback memory. Fallible calls return a
 * value or an error, so success is asserted before the value is used. Fixture tests get a fresh
 * device and a validation check from GpuTest; the plain ones call Device::create themselves under
 * special conditions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/gpu/layouts.hpp"
#include "ambrisa/gpu/shaders.hpp"
#include "gpu_test_device.hpp"

namespace ambrisa::gpu {
namespace {

using testing::GpuTest;

// The order of the binding kinds is the order in which the tests list their buffers for dispatch:
// linear pixels in, packed words out, parameter block last.
PipelineDescription encode_description() {
  return {"Ambrisa linear-to-sRGB RGBA8 shader",
          "Ambrisa linear-to-sRGB RGBA8 bindings",
          "Ambrisa linear-to-sRGB RGBA8 compute pipeline",
          shader_words::srgb_encode,
          "main",
          {BindingKind::ReadStorage, BindingKind::ReadWriteStorage, BindingKind::Uniform}};
}

TEST(GpuDeviceChoice, NoDriverIsTheNoAdapterFailure) {
  // The loader reads these when the instance is made; they are taken away
  // again so that the tests after this one in the same process see the driver.
  setenv("VK_ICD_FILENAMES", "/nonexistent/ambrisa_icd.json", 1);
  // Newer Vulkan loaders read VK_DRIVER_FILES, older ones only VK_ICD_FILENAMES, so both names are
  // set.
  setenv("VK_DRIVER_FILES", "/nonexistent/ambrisa_icd.json", 1);
  auto device = Device::create();
  // Must come before the ASSERT, which returns from the test on failure and would leave the paths
  // set.
  unsetenv("VK_ICD_FILENAMES");
  unsetenv("VK_DRIVER_FILES");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().kind, GpuErrorKind::NoAdapter) << device.error().message();
}

TEST_F(GpuTest, ReportsTheAdaptersOwnLimits) {
  // The same adapter asked directly, through its own instance.
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  VkInstance instance = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateInstance(&info, nullptr, &instance), VK_SUCCESS);
  std::uint32_t count = 0;
  // With a null array the call only fills in count; the second call fills the handles.
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(instance, &count, physicals.data());
  bool found = false;
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical, &properties);
    // Handles from two instances cannot be compared, so the adapter is matched by its name.
    if (device().adapter_name() != properties.deviceName) continue;
    found = true;
    const DeviceLimits& limits = device().limits();
    // These are EXPECTs because a failing ASSERT would return before vkDestroyInstance.
    EXPECT_EQ(limits.max_storage_buffer_range, properties.limits.maxStorageBufferRange);
    EXPECT_EQ(limits.max_uniform_buffer_range, properties.limits.maxUniformBufferRange);
    EXPECT_EQ(limits.max_compute_workgroup_count[0], properties.limits.maxComputeWorkGroupCount[0]);
    EXPECT_EQ(limits.max_compute_workgroup_count[1], properties.limits.maxComputeWorkGroupCount[1]);
    EXPECT_EQ(limits.max_compute_workgroup_invocations, properties.limits.maxComputeWorkGroupInvocations);
  }
  vkDestroyInstance(instance, nullptr);
  // Without this check a name that matched nothing would pass with no limit compared.
  EXPECT_TRUE(found) << device().adapter_name();
  EXPECT_GE(device().limits().max_compute_workgroup_count[1], 65535u);
}

// Upload, parameter write, dispatch and readback in one command buffer: each
// step reads what the one before wrote, so each needs its barrier.
TEST_F(GpuTest, ChainedTransfersAndDispatchRunInOrder) {
  auto pipeline = device().create_pipeline(encode_description());
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();
  // Three RGBA pixels, 12 floats or 48 bytes, covering values above 1 and below 0 and the top of
  // the sRGB curve's linear segment.
  const std::vector<float> pixels = {0.5f, 1.5f, -0.2f, 0.5f, 0, 1, 0, 1, 0.0031308f, 0.25f, 1, 0};
  BufferHandle input = storage("Ambrisa test pixels", pixels.size() * 4);
  BufferHandle output = storage("Ambrisa test words", 3 * 4);
  auto params = device().create_buffer("Ambrisa test parameters", BufferKind::Uniform, sizeof(SrgbEncodeParams));
  auto readback = device().create_buffer("Ambrisa test readback", BufferKind::Readback, 3 * 4);
  ASSERT_TRUE(params && readback);
  const SrgbEncodeParams block{3, 1, {0, 0}};

  CommandRecorder recorder = device().begin("Ambrisa test chain");
  ASSERT_TRUE(recorder.write_buffer(input, 0, std::as_bytes(std::span(pixels))));
  ASSERT_TRUE(recorder.write_buffer(*params, 0, std::as_bytes(std::span(&block, 1))));
  const BufferHandle bindings[] = {input, output, *params};
  ASSERT_TRUE(recorder.dispatch("Ambrisa test encode pass", **pipeline, bindings, DispatchGrid{1, 1}));
  recorder.copy_buffer(output, *readback, 12);
  // The mapped memory is read right after this, so the copy must be complete when run() returns.
  ASSERT_TRUE(device().run(std::move(recorder)));

  std::uint32_t words[3];
  std::memcpy(words, (*readback)->mapped().data(), 12);
  // Red sits in the lowest byte. Linear 0.5 encodes to 0.7354, and times 255 that is 187.5, hence
  // 188; 1.5 and -0.2 clamp to 255 and 0. Alpha skips the curve: 0.5 * 255 = 127.5 gives 128.
  EXPECT_EQ(words[0], 188u | 255u << 8 | 0u << 16 | 128u << 24);
  EXPECT_EQ(words[1], 0u | 255u << 8 | 0u << 16 | 255u << 24);
  EXPECT_EQ(words[2] & 0xFF, 10u);  // 0.0031308 * 12.92 * 255 = 10.31
  EXPECT_EQ(words[2] >> 24, 0u);
}

TEST_F(GpuTest, BuffersCreatedWithDataHoldIt) {
  const std::vector<std::uint32_t> words = {1, 2, 3, 0xFFFFFFFFu, 5};
  CommandRecorder recorder = device().begin("Ambrisa test initial data");
  auto buffer = device().create_buffer_with("Ambrisa test data", BufferKind::Storage,
                                            std::as_bytes(std::span(words)), recorder);
  ASSERT_TRUE(buffer.has_value()) << buffer.error().message();
  // read_back submits a command buffer of its own, so the recorder that carries the initial data
  // has to run first.
  ASSERT_TRUE(device().run(std::move(recorder)));
  EXPECT_EQ(read_back<std::uint32_t>(*buffer), words);
}

TEST_F(GpuTest, WritesOutsideTheBufferAreRefused) {
  BufferHandle buffer = storage("Ambrisa test small", 16);
  const std::uint32_t values[8] = {};
  CommandRecorder recorder = device().begin("Ambrisa test write");
  // Eight words are 32 bytes, twice the buffer's size.
  auto written = recorder.write_buffer(buffer, 0, std::as_bytes(std::span(values)));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, GpuErrorKind::InvalidBufferSize);
  // The offset counts too: 16 + 4 = 20 is past the end, while 12 + 4 = 16 below just fits.
  EXPECT_FALSE(recorder.write_buffer(buffer, 16, std::as_bytes(std::span(values, 1))).has_value());
  EXPECT_TRUE(recorder.write_buffer(buffer, 12, std::as_bytes(std::span(values, 1))).has_value());
}

// A device whose storage range is smaller than a pixel buffer refuses to bind
// it instead of handing the driver an out-of-range descriptor.
TEST(GpuStorageRange, BuffersBeyondTheDeviceRangeAreRefused) {
  DeviceOptions options = testing::test_device_options();
  options.storage_buffer_range_cap = 1024;
  auto created = Device::create(options);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  Device& device = *created;
  EXPECT_EQ(device.limits().max_storage_buffer_range, 1024u);
  // The cap is inclusive: 1024 bytes pass and 1025 do not.
  EXPECT_TRUE(device.check_storage_size(1024).has_value());
  auto refused = device.check_storage_size(1025);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, GpuErrorKind::InvalidBufferSize);

  auto pipeline = device.create_pipeline(encode_description());
  ASSERT_TRUE(pipeline.has_value());
  // Creation succeeds although 2048 bytes exceed the cap; the refusal comes when dispatch binds
  // the buffer.
  auto input = device.create_buffer("Ambrisa test pixels", BufferKind::Storage, 2048);
  auto output = device.create_buffer("Ambrisa test words", BufferKind::Storage, 512);
  auto params = device.create_buffer("Ambrisa test parameters", BufferKind::Uniform, 16);
  ASSERT_TRUE(input && output && params);
  CommandRecorder recorder = device.begin("Ambrisa test refused");
  const BufferHandle bindings[] = {*input, *output, *params};
  auto dispatched = recorder.dispatch("Ambrisa test encode pass", **pipeline, bindings, DispatchGrid{2, 1});
  ASSERT_FALSE(dispatched.has_value());
  EXPECT_EQ(dispatched.error().kind, GpuErrorKind::InvalidBufferSize);
  // No GpuTest TearDown runs for a plain TEST, so the validation count is checked here.
  EXPECT_EQ(device.validation_message_count(), 0u);
}

}  // namespace
}  // namespace ambrisa::gpu
