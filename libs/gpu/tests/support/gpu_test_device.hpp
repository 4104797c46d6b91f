#pragma once

// The Vulkan device of the GPU tests. With AMBRISA_GPU_VALIDATION set (to any
// value) the device runs under the Khronos validation layer with
// synchronization validation, and every test fails on a validation message.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "ambrisa/gpu/device.hpp"
#include "ambrisa/platform/environment.hpp"

namespace ambrisa::gpu::testing {

inline DeviceOptions test_device_options() {
  DeviceOptions options;
  options.validation = ambrisa::platform::env("AMBRISA_GPU_VALIDATION").has_value();
  return options;
}

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Device::create(test_device_options());
    ASSERT_TRUE(created.has_value()) << created.error().message();
    device_.emplace(std::move(*created));
  }
  void TearDown() override {
    if (device_) {
      EXPECT_EQ(device_->validation_message_count(), 0u) << "validation messages were printed above";
    }
  }
  Device& device() { return *device_; }

  BufferHandle storage(std::string label, std::uint64_t size) {
    auto made = device().create_buffer(std::move(label), BufferKind::Storage, size);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made.value_or(nullptr);
  }

  // Uploads values into a new storage buffer.
  template <typename T>
  BufferHandle upload(std::string label, std::span<const T> values) {
    BufferHandle buffer = storage(std::move(label), values.size_bytes());
    CommandRecorder recorder = device().begin("Ambrisa test upload");
    auto written = recorder.write_buffer(buffer, 0, std::as_bytes(values));
    EXPECT_TRUE(written.has_value()) << written.error().message();
    auto ran = device().run(std::move(recorder));
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    return buffer;
  }

  // Copies a buffer back to the host.
  template <typename T>
  std::vector<T> read_back(const BufferHandle& buffer) {
    auto readback = device().create_buffer("Ambrisa test readback", BufferKind::Readback, buffer->size());
    EXPECT_TRUE(readback.has_value());
    CommandRecorder recorder = device().begin("Ambrisa test readback");
    recorder.copy_buffer(buffer, *readback, buffer->size());
    auto ran = device().run(std::move(recorder));
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    std::vector<T> values(buffer->size() / sizeof(T));
    std::memcpy(values.data(), (*readback)->mapped().data(), values.size() * sizeof(T));
    return values;
  }

 private:
  std::optional<Device> device_;
};

}  // namespace ambrisa::gpu::testing
